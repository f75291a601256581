#pragma once
// The tests' precompiled header in the sanitizer test build (VESK_PCH, see
// cmake/vesk.cmake): the libraries' header and the test framework.

#include "vesk_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
