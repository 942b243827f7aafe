// SPDX-License-Identifier: Apache-2.0
// What a host needs from the library as a whole: its version, where its
// messages go, and the macro that marks the exported interface.
//
// Every C++ name of the library lives in namespace echo_processing. Each
// public header also brings its names into the global namespace through
// using-declarations, so that code written before the namespace compiles
// unchanged; a host whose own names clash with them (an enumerator `linear`,
// OpenCV's `using namespace cv;` and its cv::line, ...) defines
// ECHO_PROCESSING_NO_GLOBAL_NAMES before it includes any header of the
// library and writes echo_processing::... instead.
#ifndef ECHO_PROCESSING_H
#define ECHO_PROCESSING_H

#include <iosfwd>

#include "echo_processing_version.h"

// Marks what the shared libraries export; everything else is built hidden.
#define ECHO_PROCESSING_API __attribute__((visibility("default")))
// Marks the private member functions of an exported class: helpers of the
// library's own code, which the shared libraries do not export.
#define ECHO_PROCESSING_LOCAL __attribute__((visibility("hidden")))

namespace echo_processing {

// The version the library was built as: equal to ECHO_PROCESSING_VERSION of
// the headers it was built with (compare the two to detect a host compiled
// against other headers than the library it runs with).
ECHO_PROCESSING_API const char* version();

// Messages (warnings, traces) of the C++ parts of the library go to one
// stream, std::cout unless the host says otherwise. set_message_stream makes
// `s` that stream and returns the previous one; nullptr silences the library.
// The texts are the same whatever the stream.
//
// Thread safety: the setting itself is atomic and may change at any time, but
// the library does not lock the stream. A call writing a message uses the
// stream in effect when that message starts, so the host must keep a stream
// alive until the library calls that may still be writing to it have
// returned, and calls that run at the same time on several threads write to
// the same stream at the same time: std::cout allows that (as it does for the
// host's own threads), an std::ostringstream or std::ofstream does not, so
// with those the host serialises its library calls.
ECHO_PROCESSING_API std::ostream* set_message_stream(std::ostream* s);

// The stream the library writes its messages to now: the one set, or a stream
// that discards everything while the library is silenced.
ECHO_PROCESSING_API std::ostream& message_stream();

} // namespace echo_processing

#endif // ECHO_PROCESSING_H
