#include "vumo.h"

extern "C" const char* vumo_status_message(vumo_status) { return "placeholder"; }
