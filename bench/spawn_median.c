// Times whole processes without a shell, `taskset` or `date` in the way: starts each command in turn
// (fork, exec, wait), round after round, with its output thrown away, and prints each command's
// median wall time. A benchmark, not a test.
//   cc -O2 bench/spawn_median.c -o build/spawn_median
//   taskset -c 13 build/spawn_median ROUNDS command args... [';' command args...]...
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxCommands = 32 };

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
    if (argc < 3 || atoi(argv[1]) < 1) {
        fprintf(stderr, "usage: spawn_median ROUNDS command args... [';' command args...]...\n");
        return 2;
    }
    const int rounds = atoi(argv[1]);
    char** commands[kMaxCommands];
    int count = 0;
    for (int k = 2; k < argc && count < kMaxCommands;) {
        commands[count++] = &argv[k];
        while (k < argc && strcmp(argv[k], ";") != 0) ++k;
        if (k < argc) argv[k++] = NULL;
    }
    double* times = malloc(sizeof(double) * (size_t)rounds * (size_t)count);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (!times || null_fd < 0) return 1;
    for (int r = 0; r < rounds; ++r)
        for (int c = 0; c < count; ++c) {
            const double start = now_us();
            const pid_t pid = fork();
            if (pid == 0) {
                dup2(null_fd, 1);
                dup2(null_fd, 2);
                execvp(commands[c][0], commands[c]);
                _exit(127);
            }
            int status = 0;
            if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "spawn_median: %s failed\n", commands[c][0]);
                return 1;
            }
            times[c * rounds + r] = now_us() - start;
        }
    for (int c = 0; c < count; ++c) {
        qsort(times + c * rounds, (size_t)rounds, sizeof(double), by_value);
        printf("%9.0f us ", times[c * rounds + rounds / 2]);
        for (char** a = commands[c]; *a; ++a) printf(" %s", *a);
        printf("\n");
    }
    free(times);
    return 0;
}
