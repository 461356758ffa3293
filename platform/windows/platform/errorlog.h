// The errorlog family on Windows: the real kernel headers.
#pragma once

#include "platform/kernel.h"
