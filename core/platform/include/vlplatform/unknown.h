// IUnknown comes from the mini-COM.
#pragma once
#include "vlplatform/com.h"
