/* How a device in a test machine behaves: what every device program run
 * inside the guest (the far side of a USB gadget: acm-device, and the device
 * behind each of usb-chip's chips) does with the bytes it hears. Each query
 * byte 0x3F is answered with the reply, at once or in pieces with a pause
 * before each piece; an empty reply is the silent device; every other byte
 * is heard and not answered.
 *   --reply-text TEXT the reply (default HELLO!); more than six bytes is allowed
 *   --silent          answer nothing
 *   --pieces N,N,...  send the reply in pieces of these sizes, the rest last
 *   --pause MS        wait MS milliseconds before each piece
 * These are the simulator's options of the same names
 * (tools/device_sim/options.cpp), with the same meaning and default, so
 * that a role's device answers alike on the host and in the guest; the
 * simulator's others (--reply HEX, --hang-up-after, ...) are its own. */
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
