/* The device behaviours of behaviour.h. */
#include "behaviour.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int read_pieces(struct behaviour* b, const char* list) {
    b->piece_count = 0;
    while (*list != '\0') {
        char* end;
        const unsigned long size = strtoul(list, &end, 10);
        if (end == list || size == 0 || b->piece_count == BEHAVIOUR_MAX_PIECES ||
            (*end != ',' && *end != '\0')) {
            return -1;
        }
        b->pieces[b->piece_count++] = size;
        list = *end == ',' ? end + 1 : end;
    }
    return 0;
}

int behaviour_from_arguments(struct behaviour* b, int argc, char** argv, int* next) {
    b->reply = "HELLO!";
    b->piece_count = 0;
    b->pause_ms = 0;
    while (*next < argc) {
        const char* option = argv[*next];
        const char* value = *next + 1 < argc ? argv[*next + 1] : NULL;
        if (strcmp(option, "--silent") == 0) {
            b->reply = "";
            *next += 1;
            continue;
        }
        if (strcmp(option, "--reply-text") != 0 && strcmp(option, "--pieces") != 0 &&
            strcmp(option, "--pause") != 0) {
            return 0;
        }
        if (value == NULL) {
            fprintf(stderr, "%s needs a value\n", option);
            return -1;
        }
        if (strcmp(option, "--reply-text") == 0) {
            b->reply = value;
        } else if (strcmp(option, "--pieces") == 0) {
            if (read_pieces(b, value) != 0) {
                fprintf(stderr, "--pieces: %s is not up to %d sizes N,N,...\n", value,
                        BEHAVIOUR_MAX_PIECES);
                return -1;
            }
        } else {
            char* end;
            b->pause_ms = (unsigned)strtoul(value, &end, 10);
            if (end == value || *end != '\0') {
                fprintf(stderr, "--pause: %s is not a number of milliseconds\n", value);
                return -1;
            }
        }
        *next += 2;
    }
    return 0;
}

static void pause_for(unsigned ms) {
    struct timespec rest = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0) {
    }
}

int behaviour_answer(const struct behaviour* b, const unsigned char* heard, size_t size,
                     int (*send)(void* context, const void* bytes, size_t size), void* context) {
    const size_t length = strlen(b->reply);
    for (size_t i = 0; i < size; ++i) {
        if (heard[i] != 0x3f || length == 0) {
            continue;
        }
        size_t sent = 0;
        for (size_t piece = 0; sent < length; ++piece) {
            size_t part = length - sent;
            if (piece < b->piece_count && b->pieces[piece] < part) {
                part = b->pieces[piece];
            }
            if (b->pause_ms > 0) {
                pause_for(b->pause_ms);
            }
            if (send(context, b->reply + sent, part) != 0) {
                return -1;
            }
            sent += part;
        }
    }
    return 0;
}
