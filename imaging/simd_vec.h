// SPDX-License-Identifier: Apache-2.0
// Forwarder to the header's new place, for code not yet moved to it.
#include "kernels/simd_vec.h"
