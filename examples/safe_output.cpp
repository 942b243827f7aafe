// SPDX-License-Identifier: Apache-2.0
// The example's output files: see safe_output.h for what is replaced, what is
// written in place and what is refused.
#include "safe_output.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace safe_output {

namespace {

// Where writing `path` lands: the path itself or, for a symbolic link, the
// file its chain of links ends at (which need not exist yet).
struct destination {
    std::filesystem::path path;
    bool exists = false;
    struct stat status {};
};

destination resolve_destination(const std::string& path)
{
    destination d;
    d.path = path;
    for (int links = 0;; ++links) {
        if (lstat(d.path.c_str(), &d.status) != 0) {
            if (errno != ENOENT)
                throw write_error("cannot write " + path + ": " + std::strerror(errno));
            return d;
        }
        if (!S_ISLNK(d.status.st_mode)) {
            d.exists = true;
            return d;
        }
        if (links == 40) // the kernel's own limit
            throw write_error("cannot write " + path + ": " + std::strerror(ELOOP));
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(d.path, error);
        if (error)
            throw write_error("cannot write " + path + ": " + error.message());
        // A relative target is relative to the link's directory; no lexical
        // clean-up, so ".." is resolved by the system as it walks the path.
        d.path = target.is_absolute() ? target : d.path.parent_path() / target;
    }
}

// ---- The temporary file and the signals that end the program ----
//
// SIGINT, SIGTERM and SIGHUP end the program as they would without this
// code, but first remove the temporary file being written, if any. Its path
// is stored in advance, in a fixed buffer, and changed only with those
// signals blocked; the handler does nothing but unlink it and raise the
// signal again with the default action.

const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};
char temporary_path[PATH_MAX];
volatile std::sig_atomic_t temporary_pending = 0;

extern "C" void remove_temporary_and_end(int signal_number)
{
    if (temporary_pending != 0)
        unlink(temporary_path);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    // Blocked while this handler runs: the default action ends the process
    // as soon as the handler returns.
    raise(signal_number);
}

// Blocks the ending signals of the calling thread while alive.
class ending_signals_held {
public:
    ending_signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : ending_signals)
            sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~ending_signals_held() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    ending_signals_held(const ending_signals_held&) = delete;
    ending_signals_held& operator=(const ending_signals_held&) = delete;

private:
    sigset_t previous_;
};

// Makes a temporary file from `name_template` (ending in XXXXXX, replaced
// by the file's name) and notes it for the signal handler. -1 and errno on
// failure.
int make_temporary(std::string& name_template)
{
    if (name_template.size() >= sizeof temporary_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const ending_signals_held held;
    const int fd = mkstemp(name_template.data());
    if (fd >= 0) {
        std::memcpy(temporary_path, name_template.c_str(), name_template.size() + 1);
        temporary_pending = 1;
    }
    return fd;
}

// Renames the temporary file over `target` (true), or removes it (false,
// with errno of the failed rename). Either way it is no longer noted.
bool finish_temporary(const std::string& name, const std::filesystem::path& target, bool keep)
{
    const ending_signals_held held;
    const bool renamed = keep && std::rename(name.c_str(), target.c_str()) == 0;
    const int error = errno;
    if (!renamed)
        unlink(name.c_str());
    temporary_pending = 0;
    errno = error;
    return renamed;
}

// ---- Writing the output files ----

// Why `target` must not be replaced: it is now the file of another option
// (a name replaced by a link, or a hard link, while the program ran). Empty
// when it may be.
std::string taken_by_other_option(const std::filesystem::path& target, const char* option,
                                  const std::vector<other_file>& others)
{
    struct stat t;
    if (stat(target.c_str(), &t) != 0)
        return {};
    for (const other_file& other : others) {
        struct stat s;
        if (!other.path.empty() && stat(other.path.c_str(), &s) == 0 && s.st_dev == t.st_dev &&
            s.st_ino == t.st_ino)
            return std::string(other.option) + " and " + option + " now name the same file (" +
                   target.string() + "); it is left as it was";
    }
    return {};
}

// Writes through `file` with `write`, which returns an error text (the step
// that failed and why), empty on success; closes `file`. `sync` also flushes
// the data to the disk.
std::string write_stream(FILE* file, bool sync, const write_function& write)
{
    std::string error = write(file);
    if (error.empty() && std::fflush(file) != 0)
        error = std::string("flushing the data failed: ") + std::strerror(errno);
    if (error.empty() && sync && fsync(fileno(file)) != 0)
        error = std::string("flushing the data to the disk failed: ") + std::strerror(errno);
    if (std::fclose(file) != 0 && error.empty())
        error = std::string("closing the file failed: ") + std::strerror(errno);
    return error;
}

// Replaces the regular file (or creates the file) `target` whole: writes a
// temporary file in its directory and renames it over `target` once
// complete. The new file has the permissions of the file it replaces
// (`old`), or the usual ones of a new file when there was none.
std::string replace_file(const std::filesystem::path& target, const struct stat* old,
                         const char* option, const std::vector<other_file>& others,
                         const write_function& write)
{
    const std::filesystem::path directory = target.parent_path();
    const std::string shown_directory = directory.empty() ? "." : directory.string();
    // A short name, so that it fits wherever the target's name fits.
    std::string name = (directory / ".dcXXXXXX").string();
    const int fd = make_temporary(name);
    if (fd < 0)
        return "cannot create a temporary file in the directory " + shown_directory + ": " +
               std::strerror(errno);
    std::string error;
    mode_t mode = 0;
    if (old != nullptr) {
        mode = old->st_mode & 0777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        error = std::string("cannot open the temporary file ") + name + ": " + std::strerror(errno);
        close(fd);
    } else if (fchmod(fd, mode) != 0) {
        error = std::string("cannot set the permissions of the temporary file ") + name + ": " +
                std::strerror(errno);
        std::fclose(file);
    } else {
        error = write_stream(file, true, write);
    }
    if (error.empty())
        error = taken_by_other_option(target, option, others);
    if (!finish_temporary(name, target, error.empty()) && error.empty())
        error = "cannot rename the temporary file " + name + " to it: " + std::strerror(errno);
    return error;
}

// Writes a character device or a FIFO through its name, without creating or
// truncating anything (opening a FIFO waits for its reader).
std::string write_in_place(const std::string& path, const write_function& write)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string("cannot open it for writing: ") + std::strerror(errno);
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const std::string error =
            std::string("cannot open it for writing: ") + std::strerror(errno);
        close(fd);
        return error;
    }
    return write_stream(file, false, write);
}

} // namespace

// What a file that is not a regular file is, for messages.
std::string file_kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    const bool a_exists = stat(a.c_str(), &sa) == 0;
    const bool b_exists = stat(b.c_str(), &sb) == 0;
    if (a_exists || b_exists)
        return a_exists && b_exists && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    try {
        // Absolute first: a relative path with no existing part stays relative.
        auto canonical = [](const std::string& name, std::error_code& error) {
            const auto path = std::filesystem::absolute(resolve_destination(name).path, error);
            return error ? path : std::filesystem::weakly_canonical(path, error);
        };
        std::error_code ea, eb;
        const std::filesystem::path ca = canonical(a, ea);
        const std::filesystem::path cb = canonical(b, eb);
        return !ea && !eb && ca == cb;
    } catch (const write_error&) {
        return false; // a name that cannot be followed; opening it will say why
    }
}

// Installs the handler for each ending signal that is not ignored.
void remove_temporary_on_ending_signals()
{
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_end;
    sigemptyset(&action.sa_mask);
    for (const int s : ending_signals)
        sigaddset(&action.sa_mask, s);
    for (const int s : ending_signals) {
        struct sigaction previous {};
        if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(s, &action, nullptr);
    }
}

// Chooses how `path` is written from what it is (see safe_output.h).
void write_output(const std::string& path, const char* option,
                  const std::vector<other_file>& others, const write_function& write)
{
    std::string error;
    // Where the system's own walk of the name ends: it also follows the
    // links that only the system can (/dev/stdout to a pipe).
    struct stat reached;
    if (stat(path.c_str(), &reached) == 0 && !S_ISREG(reached.st_mode)) {
        if (S_ISCHR(reached.st_mode) || S_ISFIFO(reached.st_mode))
            error = write_in_place(path, write);
        else
            error = "it is " + file_kind(reached.st_mode) + ", not a regular file";
    } else {
        const destination d = resolve_destination(path);
        if (!d.exists || S_ISREG(d.status.st_mode))
            error = replace_file(d.path, d.exists ? &d.status : nullptr, option, others, write);
        else
            error = "it is " + file_kind(d.status.st_mode) + ", not a regular file";
    }
    if (!error.empty())
        throw write_error("cannot write " + path + ": " + error);
}

} // namespace safe_output
