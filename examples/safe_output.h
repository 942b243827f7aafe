// SPDX-License-Identifier: Apache-2.0
// Output files of the example, written so as to replace only what is a
// regular file:
//   - a regular file, or a name that does not exist yet, is written to a
//     temporary file in the same directory (a short hidden name, so that an
//     output name as long as the system allows still works) and renamed over
//     it: a failure never leaves a partial file. The new file takes the
//     permissions of the file it replaces; other hard links to the old file
//     keep the old content. SIGINT, SIGTERM and SIGHUP remove the temporary
//     file before they end the program (once
//     remove_temporary_on_ending_signals has run);
//   - a symbolic link is followed, link after link, and the file it ends at is
//     written as above, next to that file: the link stays a link;
//   - a character device or a FIFO (/dev/null, a named pipe) is opened and
//     written directly, never replaced;
//   - a directory, a block device or a socket is refused.
// A name that comes to reach the file of another option while the program
// runs is found again just before the rename, and that file is left as it
// was. A write that fails says which step failed (creating the temporary
// file in the directory, writing, flushing, closing, renaming) and the
// system's reason.
#ifndef DISPLAY_CHAIN_SAFE_OUTPUT_H
#define DISPLAY_CHAIN_SAFE_OUTPUT_H

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace safe_output {

// An output that could not be written: "cannot write PATH: why".
struct write_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file named by another option, which an output must not replace. An empty
// path names nothing.
struct other_file {
    const char* option;
    std::string path;
};

// Writes the data to an open stream; returns an error text (the step that
// failed and why), empty on success. It does not close the stream.
using write_function = std::function<std::string(std::FILE*)>;

// Installs the handler that removes the temporary file being written on
// SIGINT, SIGTERM and SIGHUP, for each of them that is not ignored (a
// program started in the background keeps SIGINT ignored).
void remove_temporary_on_ending_signals();

// Whether two names reach the same file: the same device and inode when both
// exist, the same canonical path of where their links end when neither does.
bool same_file(const std::string& a, const std::string& b);

// Writes the file `path` of `option` as described above, through `write`.
// `others`: the files of the other options, which it must not replace.
// Throws write_error on failure.
void write_output(const std::string& path, const char* option,
                  const std::vector<other_file>& others, const write_function& write);

// What a file that is not a regular file is, for messages: "a directory",
// "a FIFO", ...
std::string file_kind(mode_t mode);

} // namespace safe_output

#endif // DISPLAY_CHAIN_SAFE_OUTPUT_H
