/*
 * Runs programs as child processes for the tests and gathers their standard output, standard error
 * and way of ending. The rowsift and strace helpers both go through the one fork-and-exec routine,
 * which drains the two pipes to their end before it reaps the child. The strace lookup runs a
 * trial trace through that same routine, and its answer is kept for the life of the process. The
 * remaining helpers make, fill, read and remove the files and folders that tests work in.
 */
#include "program_runner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

const char* const usage_text =
    "Usage:\n"
    "rowsift [-flags] inputfilename outputfilename\n"
    " -i ignore case\n"
    " -fx first column to sort on\n"
    " -lx last column to sort on\n"
    "  outputfilename may be the same as inputfilename in which case\n"
    "  the sorted file will replace the inputfile\n\n"
    "  Version 1.00 32bit\n";

namespace {

// Drains both pipes until the child closes them, so a chatty child never blocks on a full pipe.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char chunk[65536];
    // Ends when both pipes reach their end, not when the child exits: a descendant still holding a
    // write end keeps this waiting.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A pipe closed with nothing left in it may report POLLHUP without POLLIN, so that too
            // must lead to a read, whose 0 marks the end.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                (i == 0 ? out : err).append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips a negative descriptor and sets its revents to 0, so the closed pipe
                // is not read again while the other goes on.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

program_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& directory, const std::function<void()>& in_child,
                           const std::function<void(int pid)>& while_running) {
    // The pointers lead into the caller's strings, and the list is built before fork so that the
    // child need not allocate.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    program_result result;
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        // The folder changes before exec, so a relative program path is looked up from there.
        // Status 126 means the folder could not be entered, 127 that exec failed; _exit keeps the
        // child from flushing stdio buffers copied from the parent.
        if (chdir(directory.c_str()) != 0) _exit(126);
        if (in_child) in_child();
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held a write end open, the pipes would never reach their end and drain
    // would not return.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Nothing is drained until this callback returns, so a child that fills a pipe waits
    // meanwhile.
    if (while_running) while_running(pid);
    drain(out_pipe[0], err_pipe[0], result.output, result.errors);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

program_result run_rowsift(const std::vector<std::string>& arguments, const std::string& directory,
                           const std::function<void()>& in_child,
                           const std::function<void(int pid)>& while_running) {
    return run_program(ROWSIFT_BINARY, arguments, directory, in_child, while_running);
}

std::string usable_strace() {
    static const std::string path = [] {
        for (const char* folder : {"/usr/bin/", "/bin/", "/usr/local/bin/", "/usr/sbin/", "/sbin/"}) {
            const std::string strace = std::string(folder) + "strace";
            if (access(strace.c_str(), X_OK) != 0) continue;
            // The first executable strace found decides: if its trial fails, the later folders are
            // not tried.
            const program_result probe = run_program(strace, {"-o", "/dev/null", "/bin/true"});
            return probe.status == 0 ? strace : std::string();
        }
        return std::string();
    }();
    return path;
}

program_result run_strace(std::vector<std::string> arguments, const std::string& folder,
                          const std::function<void(int pid)>& while_running, const std::function<void()>& in_child) {
    const char* given = std::getenv("ASAN_OPTIONS");
    // Put last because the later of two equal settings wins: "detect_leaks=1" becomes
    // "detect_leaks=1:detect_leaks=0".
    const std::string options = (given != nullptr && *given != '\0' ? std::string(given) + ":" : std::string()) +
                                "detect_leaks=0";
    arguments.insert(arguments.begin(), {"-E", "ASAN_OPTIONS=" + options});
    return run_program(usable_strace(), arguments, folder, in_child, while_running);
}

std::string make_temporary_folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rowsift-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return {};
    // mkdtemp gives mode 0700; this lets a child running as another user enter the folder.
    chmod(name.data(), 0755);
    return name.data();
}

void remove_tree(const std::string& path) {
    if (path.empty()) return;
    // FTW_DEPTH visits a folder's content before the folder, which must be empty to be removed;
    // FTW_PHYS removes symbolic links themselves instead of following them.
    nftw(
        path.c_str(),
        [](const char* name, const struct stat*, int, struct FTW*) { return remove(name); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// The whole file in one read: the tests handle files of many megabytes, also in debug builds.
std::string read_file(const std::string& path) {
    // Opening at the end makes tellg the file's size. A file that cannot be opened gives an empty
    // string, just as an empty one does.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) {
    struct stat status {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

}  // namespace testing_support
