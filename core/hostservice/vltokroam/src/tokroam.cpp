#include "vltokroam/tokroam.h"
