#include "core/QueueStatus.h"
