// The extra processes of bench/attribution: COUNT idle processes (each
// waits in pause()), or one process of COUNT busy threads (each wakes every
// 20 ms and spins about 2 us, so that every walk finds every thread did
// something, at some 0.1 CPU in all for 5,000). Prints "ready" when all are
// there and runs until SIGTERM or SIGINT, then ends them.
//
// Usage: attribution_load idle|threads COUNT

#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping = 0;

static void stop(int signal) {
    (void)signal;
    stopping = 1;
}

static void* busy(void* unused) {
    (void)unused;
    struct timespec pause = {0, 20 * 1000 * 1000};
    while (!stopping) {
        nanosleep(&pause, NULL);
        struct timespec start, now;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        do clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 2000);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "idle") != 0 && strcmp(argv[1], "threads") != 0)) {
        fprintf(stderr, "usage: attribution_load idle|threads COUNT\n");
        return 2;
    }
    int count = atoi(argv[2]);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = stop;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    if (strcmp(argv[1], "idle") == 0) {
        pid_t* children = calloc((size_t)count, sizeof *children);
        for (int i = 0; i < count; ++i) {
            children[i] = fork();
            if (children[i] == 0) {
                signal(SIGTERM, SIG_DFL);
                for (;;) pause();
            }
        }
        printf("ready\n");
        fflush(stdout);
        while (!stopping) pause();
        for (int i = 0; i < count; ++i)
            if (children[i] > 0) kill(children[i], SIGKILL);
        while (wait(NULL) > 0) {
        }
        return 0;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_t* threads = calloc((size_t)count, sizeof *threads);
    int started = 0;
    for (; started < count; ++started)
        if (pthread_create(&threads[started], &attributes, busy, NULL) != 0) break;
    printf("ready\n");
    fflush(stdout);
    while (!stopping) pause();
    for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
    return 0;
}
