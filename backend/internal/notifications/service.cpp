#include "internal/notifications/service.hpp"
