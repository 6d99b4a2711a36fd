/* What a device program in a test machine does with the bytes it hears: the
 * simulator's behaviours, for devices that run inside the guest (the far
 * side of a USB gadget). Each query byte 0x3F is answered with the reply, at
 * once or in pieces with a pause before each piece; an empty reply is the
 * silent device.
 *   --reply TEXT     the reply (default HELLO!); more than six bytes is allowed
 *   --silent         answer nothing
 *   --pieces N,N,... send the reply in pieces of these sizes, the rest last
 *   --pause MS       wait MS milliseconds before each piece */
#pragma once

#include <stddef.h>

#define BEHAVIOUR_MAX_PIECES 8

struct behaviour {
    const char* reply;
    size_t pieces[BEHAVIOUR_MAX_PIECES];
    size_t piece_count;
    unsigned pause_ms;
};

/* Reads the options above from argv[*next] on, up to the first argument
 * that is none of them, which *next is left at. Returns 0, or -1 after
 * naming the mistake on standard error. */
int behaviour_from_arguments(struct behaviour* b, int argc, char** argv, int* next);

/* Sends through send(context, bytes, size) the answer to the bytes heard:
 * the reply, in its pieces, for each query byte. Returns 0, or -1 where a
 * send failed. */
int behaviour_answer(const struct behaviour* b, const unsigned char* heard, size_t size,
                     int (*send)(void* context, const void* bytes, size_t size), void* context);
