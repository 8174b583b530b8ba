// The browser fixture lives in the test support; the client's tests know it by its old name.
#pragma once

#include "support/browser_test.h"

namespace tallyo::cdp::test {
using BrowserTest = tallyo::test::BrowserTest;
}  // namespace tallyo::cdp::test
