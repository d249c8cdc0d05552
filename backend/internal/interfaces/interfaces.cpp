// The interfaces are header-only; this unit gives the package a library to link.
#include "internal/interfaces/encryption_service.hpp"
#include "internal/interfaces/inbox_address_repository.hpp"
#include "internal/interfaces/user_repository.hpp"
