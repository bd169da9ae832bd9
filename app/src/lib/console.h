#pragma once
// Start-up and background lines: the whole-line writers of the core library.

#include "qiro/core/console.h"

namespace qiro::app {

using core::say;
using core::say_error;

}  // namespace qiro::app
