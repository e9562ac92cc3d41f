#include "hostkeys.h"
