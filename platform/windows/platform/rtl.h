// The rtl family on Windows: the real kernel headers, and the kernel's C
// runtime for the string formatting routines the kernel exports.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include "platform/kernel.h"
