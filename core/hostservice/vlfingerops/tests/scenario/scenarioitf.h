// The scenario component's class (tests only).
#pragma once
#include "vlplatform/com.h"

inline constexpr CLSID CLSID_TestFpScenario = vl::GuidLiteral("6A1B0C11-5E2D-4F70-9A11-0000000000F5");
