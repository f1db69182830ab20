// Loads each library named on the command line, in order, with global
// visibility and every name bound at once, as an interpreter loads a platform
// library and then a module. Prints "loaded" or the loader's error.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (::dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL) == nullptr) {
            std::printf("%s\n", ::dlerror());
            return 1;
        }
    }
    std::printf("loaded\n");
    return 0;
}
