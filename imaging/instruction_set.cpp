// SPDX-License-Identifier: Apache-2.0
// The public report of the kernel set in use, over the internal dispatch (the
// dispatch itself includes no public header of the imaging layer).
#include "instruction_set.h"

#include "kernels/cpu_dispatch.h"

namespace echo_processing {

const char* instruction_set() { return cpu_dispatch::name(cpu_dispatch::active()); }

} // namespace echo_processing
