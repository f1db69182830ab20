#pragma once
// Symbol visibility of the HAL.
//
// The HAL classes are bound by name at load time from whichever platform library
// the process has loaded globally, so they keep default visibility even in code
// built with -fvisibility=hidden (the Python modules). That also makes their
// inline static members (the port registries) and function-local statics
// process-wide: GCC gives them unique binding, one object per process.
// CORVIN_HAL_LOCAL marks what must stay private to each shared object that
// compiles it, such as its own motor fail-safe.

#define CORVIN_HAL_API __attribute__((visibility("default")))
#define CORVIN_HAL_LOCAL __attribute__((visibility("hidden")))
