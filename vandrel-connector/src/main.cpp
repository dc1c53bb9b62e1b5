#include <cstdio>

int main() {
    std::puts("vandrel-connector");
    return 0;
}
