// Tests that need a Linux tool or Linux behaviour (a Python stand-in, sh, fork, a namespace,
// Unix permission bits): skipped, with the reason, where the program runs on another system.
#pragma once
#include <gtest/gtest.h>
#ifdef _WIN32
#define VELMOD_LINUX_ONLY(why) GTEST_SKIP() << "Linux only: " << why
#else
#define VELMOD_LINUX_ONLY(why) (void)0
#endif
