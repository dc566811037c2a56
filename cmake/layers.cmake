# The layers of src/: which folders each folder's files may include, and the libraries built one
# per folder. A folder includes its own headers and those of the folders listed for it, never one
# above it; host headers (POSIX and Linux) only in platform/. cmake/check_layers.cmake reads the
# same map, so the map is written once, here.

set(ROWSIFT_LAYER_MAP
  "platform:"
  "order:platform"
  "lines:order,platform"
  "keys:lines,order,platform"
  "external:lines,order,platform"
  "pipeline:external,lines,order,platform"
  "output:pipeline,external,lines,order,platform"
  "shell:output,pipeline,external,lines,order,platform"
  "run:shell,output,pipeline,external,lines,order,platform"
  "rowsort:shell,keys,output,pipeline,external,lines,order,platform"
)

# The check runs before any library is compiled, and again whenever a file of src/ changes. The map
# goes to it with "|" between entries, since a list's ";" would split the command's argument.
string(REPLACE ";" "|" rowsift_layer_map_argument "${ROWSIFT_LAYER_MAP}")
file(GLOB_RECURSE ROWSIFT_LAYERED_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/src/*.cpp)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/layers_checked.stamp
  COMMAND ${CMAKE_COMMAND} "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}/src" "-DLAYER_MAP=${rowsift_layer_map_argument}"
          -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/layers_checked.stamp
  DEPENDS ${ROWSIFT_LAYERED_FILES} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake ${PROJECT_SOURCE_DIR}/cmake/layers.cmake
  COMMENT "Checking that every include keeps to its layer"
  VERBATIM)
add_custom_target(rowsift_layer_check DEPENDS ${CMAKE_BINARY_DIR}/layers_checked.stamp)

# A folder's library: its sources, the project's include root, warnings on.
function(rowsift_layer name folder)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC Threads::Threads PRIVATE rowsift_warnings)
  add_dependencies(${name} rowsift_layer_check)
endfunction()
