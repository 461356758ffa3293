// The information records on Windows: the real kernel headers.
#pragma once

#include "platform/kernel.h"
