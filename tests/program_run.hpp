// Running the built programs as a user would, for the suites that do: a fresh
// folder, a program started there, its console and exit status, and
// independent renderings of an input to compare its output with.
//
// The programs are found through QV_QUARLIN and QV_VARNOCK; QV_LAUNCHER, when
// set, is put before them (for example a Windows program loader), and
// QV_WINDOWS=1 expects Windows console line ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace program_run {

inline std::string env_or(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

inline bool on_windows() { return env_or("QV_WINDOWS", "0") == "1"; }

// What a case needs of where it runs, each given as the reason the case skips
// with where that is missing; one not given is not needed. They are looked at
// in this order, the order a case names them in too.
struct Needs {
    const char* posix = nullptr;  // the POSIX programs, not the Windows ones (QV_WINDOWS=1)
    const char* native = nullptr; // the programs started as they are, not through QV_LAUNCHER (an emulator, Wine)
    const char* root = nullptr;   // the test run as root
};

// Why a case with these needs cannot run here, or nothing:
// `if (const auto why = cannot_run({.posix = "...", .root = "..."})) GTEST_SKIP() << *why;`
inline std::optional<std::string> cannot_run(const Needs& needs)
{
    if (needs.posix != nullptr && on_windows()) return needs.posix;
    if (needs.native != nullptr && !env_or("QV_LAUNCHER", "").empty()) return needs.native;
    if (needs.root != nullptr && geteuid() != 0) return needs.root;
    return std::nullopt;
}

inline std::string program_path(const std::string& name)
{
    return name == "quarlin" ? env_or("QV_QUARLIN", QV_QUARLIN) : env_or("QV_VARNOCK", QV_VARNOCK);
}

// Console text as the platform shows it.
inline std::string console(std::string text)
{
    if (!on_windows()) return text;
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

// Independent renderings of a whole input.
inline std::string as_decimal(const std::string& input)
{
    std::string text;
    for (const char c : input) text += std::to_string(static_cast<unsigned char>(c)) + " ";
    return text;
}

inline std::string as_hexadecimal(const std::string& input)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : input) {
        const auto byte = static_cast<unsigned char>(c);
        text += {digits[byte >> 4], digits[byte & 15], ' '};
    }
    return text;
}

// The usage text of a program as the console shows it.
inline std::string usage(const std::string& name)
{
    const bool hex = name == "varnock";
    return console(name + ": file bytes to " + (hex ? "hexadecimal" : "decimal") + ".\n\n" +
                   "syntax: " + name + " Infile Outfile \n\n" +
                   "\tThis function will read each byte of Infile  \n\n" +
                   "\tand write an ASCII " + (hex ? "hexadecimal" : "decimal") +
                   " equivalent to Outfile seperated by spaces.  \n\n");
}

// Every byte value once, in order.
inline std::string all_bytes()
{
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
}

// Compares two large texts, reporting their lengths and the first difference
// rather than the texts themselves.
inline testing::AssertionResult same_text(const std::string& actual, const std::string& expected)
{
    if (actual == expected) return testing::AssertionSuccess();
    const auto first = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(first.first - actual.begin());
    return testing::AssertionFailure() << "lengths " << actual.size() << " and " << expected.size()
                                       << ", first difference at " << at << ": \"" << actual.substr(at, 16)
                                       << "\" instead of \"" << expected.substr(at, 16) << "\"";
}

// A fresh folder, removed with everything in it afterwards.
class Folder {
public:
    Folder()
    {
        std::string pattern = testing::TempDir() + "qv-e2e-XXXXXX";
        path_ = mkdtemp(pattern.data());
        EXPECT_FALSE(path_.empty());
    }
    ~Folder()
    {
        if (std::system(("rm -rf '" + path_ + "'").c_str()) != 0) ADD_FAILURE() << "could not remove " << path_;
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

    void write(const std::string& name, const std::string& content) const
    {
        std::ofstream(*this / name, std::ios::binary) << content;
    }
    // The names in the folder, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        if (DIR* dir = opendir(path_.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") found.push_back(name);
            }
            closedir(dir);
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    std::optional<std::string> read(const std::string& name) const
    {
        std::ifstream in(*this / name, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    std::string path_;
};

struct Result {
    std::string out;
    std::string err;
    int status = -1; // exit status, or -signal
};

inline std::string drain(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// --- Runs as another user -------------------------------------------------------

// Whether `user` may access `path` as `mode` (R_OK, X_OK...) asks: every
// folder on the way must let that user through. A process of the user's own
// tells, with the same ids a run as that user gets.
inline bool user_can(uid_t user, const std::string& path, int mode)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(user) != 0 || setuid(user) != 0) _exit(2);
        _exit(access(path.c_str(), mode) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A program or launcher `user` can start: the file itself where the user can
// reach it, otherwise a copy. The project may be cloned where only its owner
// may enter (a home folder, mktemp -d), and the build with it. The copies are
// made once per test program, in a fresh folder of the test folder that every
// user may enter, and removed when the test program ends. A launcher named
// without a folder is found on PATH by the run itself, and is left as it is.
inline std::string runnable_by(uid_t user, const std::string& path)
{
    if (path.find('/') == std::string::npos || user_can(user, path, X_OK)) return path;
    struct Copies {
        std::string folder;
        std::map<std::string, std::string> of;
        ~Copies()
        {
            std::error_code ignored;
            if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
        }
    };
    static Copies copies;
    if (const auto found = copies.of.find(path); found != copies.of.end()) return found->second;
    if (copies.folder.empty()) {
        std::string pattern = testing::TempDir() + "qv-programs-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0755) != 0) return path;
        copies.folder = pattern;
    }
    // A folder per copy keeps the program's own name, which its messages may show.
    const std::string folder = copies.folder + "/" + std::to_string(copies.of.size());
    const std::string copy = folder + "/" + std::filesystem::path(path).filename().string();
    std::error_code error;
    std::filesystem::create_directory(folder, error);
    if (error || !std::filesystem::copy_file(path, copy, error) || chmod(folder.c_str(), 0755) != 0 ||
        chmod(copy.c_str(), 0755) != 0) {
        return path;
    }
    return copies.of[path] = copy;
}

// Why a run as `user` in `folder` cannot be made, or nothing: the programs
// (and the launcher) it starts, and the folder it runs in, must be within
// its reach.
inline std::optional<std::string> out_of_reach(uid_t user, const std::string& folder)
{
    std::vector<std::string> needed{program_path("quarlin"), program_path("varnock")};
    if (const std::string launcher = env_or("QV_LAUNCHER", ""); !launcher.empty()) needed.push_back(launcher);
    for (const std::string& path : needed) {
        const std::string started = runnable_by(user, path);
        if (started.find('/') != std::string::npos && !user_can(user, started, X_OK)) {
            return "user " + std::to_string(user) + " can reach neither " + path + " nor a copy of it in " +
                   testing::TempDir();
        }
    }
    if (!user_can(user, folder, X_OK)) return "user " + std::to_string(user) + " cannot enter " + folder;
    return std::nullopt;
}

// Starts a program in `folder` with the given arguments and, for it alone, the
// given "NAME=value" environment entries; the caller collects it. The program
// is "quarlin", "varnock", or the path of another executable of the platform
// under test (started through QV_LAUNCHER too).
struct Running {
    pid_t pid;
    int out;
    int err;
};

// What else sets the program's process apart, when a test asks for it.
struct Child {
    int limit = -1;            // a resource (RLIMIT_FSIZE, RLIMIT_AS, ...) to limit, or -1
    rlim_t limit_value = 0;    // its soft and hard limit
    std::string stdout_file;   // standard output on this file instead of a pipe, opened
    int stdout_flags = O_WRONLY | O_CREAT | O_TRUNC; // ... as `>` does; O_APPEND for `>>`, O_RDWR for `1<>`
    int stdout_fd = -1;        // or standard output on this descriptor of the test's, sharing its open file
    std::vector<int> closed;   // standard descriptors to close, as `<&-` and `>&-` do
    uid_t user = 0;            // a user to run as (the test runs as root), or 0; see out_of_reach
};

inline Running start(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                     std::vector<std::string> environment = {}, const Child& child = {})
{
    std::vector<std::string> words;
    // A run as another user starts what that user can reach (runnable_by).
    const auto reachable = [&](const std::string& path) { return child.user != 0 ? runnable_by(child.user, path) : path; };
    const std::string launcher = env_or("QV_LAUNCHER", "");
    if (!launcher.empty()) words.push_back(reachable(launcher));
    words.push_back(reachable(program == "quarlin" || program == "varnock" ? program_path(program) : program));
    words.insert(words.end(), args.begin(), args.end());

    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        if (chdir(folder.c_str()) != 0) _exit(126);
        if (!child.stdout_file.empty()) {
            const int file = open(child.stdout_file.c_str(), child.stdout_flags, 0644);
            if (file < 0 || dup2(file, 1) < 0) _exit(126);
            close(file);
        }
        if (child.stdout_fd >= 0 && dup2(child.stdout_fd, 1) < 0) _exit(126);
        for (const int fd : child.closed) close(fd);
        // Nothing else of the test's (or of what started it) reaches the program.
        close_range(3, ~0U, 0);
        if (child.limit >= 0) {
            const rlimit limit{child.limit_value, child.limit_value};
            if (setrlimit(child.limit, &limit) != 0) _exit(126);
        }
        if (child.user != 0 && (setgid(child.user) != 0 || setuid(child.user) != 0)) _exit(126);
        for (auto& entry : environment) putenv(entry.data());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    return {pid, out[0], err[0]};
}

inline Result finish(const Running& running)
{
    Result result;
    // Read both streams to their end; the programs write little to either.
    result.out = drain(running.out);
    result.err = drain(running.err);
    close(running.out);
    close(running.err);
    int status = 0;
    waitpid(running.pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

// A folder's files by name, each with its content.
using Files = std::map<std::string, std::string>;

inline Files files_of(const Folder& folder)
{
    Files files;
    for (const std::string& name : folder.names()) files[name] = folder.read(name).value_or("(unreadable)");
    return files;
}

// Whether `ready` comes true within `seconds`, asked every 10 ms: for a run
// started beside a test to reach a point, however long it takes to get there
// (an emulated processor, a busy machine).
template <class Ready>
bool eventually(Ready ready, int seconds = 30)
{
    for (int tick = 0; tick < seconds * 100; ++tick) {
        if (ready()) return true;
        usleep(10000);
    }
    return ready();
}

// The size of the file `path`, looked at without opening it, or -1.
inline off_t size_of(const std::string& path)
{
    struct stat status{};
    return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// Whether the process `pid` has the file `path` open, by its descriptors in
// /proc (the program's own, under an emulator that runs it in its process).
inline bool has_open(pid_t pid, const std::string& path)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code unreadable;
        if (std::filesystem::equivalent(std::filesystem::read_symlink(entry.path(), unreadable), path, unreadable)) {
            return true;
        }
    }
    return false;
}

// Whether the process `pid` holds a lock on the file `path` (flock, or a
// record lock), as /proc/locks lists them ("1: FLOCK ADVISORY WRITE PID
// MAJOR:MINOR:INODE ..."; the device numbers in hexadecimal): a run holds its
// files so once it has opened them.
inline bool holds_lock(pid_t pid, const std::string& path)
{
    struct stat file{};
    if (stat(path.c_str(), &file) != 0) return false;
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, owner, where;
        fields >> number >> kind;
        if (kind == "->") continue; // one waiting for a lock
        fields >> advisory >> access >> owner >> where;
        if (owner == std::to_string(pid) && where == device) return true;
    }
    return false;
}

// Runs a shell command and gives its standard output, or nothing when it fails.
inline std::optional<std::string> command_output(const std::string& command)
{
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    if (pclose(pipe) != 0) return std::nullopt;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A loop device on a file (root only), detached again at the end, with any
// partitions it was given.
class LoopDevice {
public:
    // `options`: more of losetup's options, such as the part of the file it is on (--offset, --sizelimit).
    explicit LoopDevice(const std::string& file, const std::string& options = "")
        : path_(command_output("losetup -f --show " + options + " '" + file + "'").value_or(""))
    {
    }
    ~LoopDevice()
    {
        if (!path_.empty() && !detach()) ADD_FAILURE() << "could not detach " << path_;
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool attached() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // Detaches it now (which writes out what the device holds), true when done.
    // A device another process has open (a run of a parallel test looking at
    // it) lets go of its file only at that process's last close: waited for, up
    // to 5 s, so that the file system of the file can be unmounted after.
    bool detach()
    {
        const bool done = std::system(("partx -d '" + path_ + "' 2>/dev/null; losetup -d '" + path_ + "'").c_str()) == 0;
        const std::string backing = "/sys/block/" + path_.substr(path_.rfind('/') + 1) + "/loop/backing_file";
        for (int wait = 0; done && wait < 500 && access(backing.c_str(), F_OK) == 0; ++wait) usleep(10000);
        path_.clear();
        return done;
    }

private:
    std::string path_;
};

inline Result run(const std::string& program, const std::vector<std::string>& args, const Folder& folder,
                  std::vector<std::string> environment = {}, const Child& child = {})
{
    return finish(start(program, args, folder.path(), std::move(environment), child));
}

} // namespace program_run
