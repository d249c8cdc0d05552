/* The Vumo SDK's flat C interface. Plain C11; also compiles as C++. */
#ifndef VUMO_H
#define VUMO_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VUMO_BUILDING_LIBRARY)
#define VUMO_EXPORT __attribute__((visibility("default")))
#else
#define VUMO_EXPORT
#endif

typedef int vumo_status;

/* Borrowed: the text of a status code, valid for the life of the process. */
VUMO_EXPORT const char *vumo_status_message(vumo_status status);

#ifdef __cplusplus
}
#endif

#endif /* VUMO_H */
