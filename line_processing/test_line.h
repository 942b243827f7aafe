// SPDX-License-Identifier: Apache-2.0
// Shared by the line check program's two sources.
#ifndef LINE_PROCESSING_TEST_LINE_H
#define LINE_PROCESSING_TEST_LINE_H

// Relative difference of a and b: |a - b| over the smaller magnitude; when
// either is 0 the other one is returned as it is (sign included).
double relative_error(double a, double b);

#endif // LINE_PROCESSING_TEST_LINE_H
