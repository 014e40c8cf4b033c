// What one C++ throw costs with the runtime linked the way the modules link it
// (static libstdc++ and libgcc): the floor under the time of any error that
// leaves a module body, since the frame reports errors by throwing.
//
//     g++ -O2 -std=c++20 -static-libstdc++ -static-libgcc bench/throw_cost.cpp -o /tmp/throw_cost && /tmp/throw_cost
#include <chrono>
#include <cstdio>

namespace {

struct Error {
    int where;
};

struct Owner {  // a stack object with a destructor, as a Ref is
    int* count;
    ~Owner() { ++*count; }
};

int destroyed = 0;

[[gnu::noinline]] void fail(int i) {
    if (i >= 0) throw Error{i};
}

[[gnu::noinline]] int helper(int i) {
    Owner held{&destroyed};
    fail(i);
    return 1;
}

[[gnu::noinline]] int body(int i) {
    Owner held{&destroyed};
    return helper(i) + 1;
}

template <class F>
double per_call(F f) {
    constexpr int n = 200000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        try {
            f(i);
        } catch (const Error&) {
        }
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main() {
    std::printf("throw caught one frame up:                   %7.1f ns\n", per_call(fail));
    std::printf("throw through two frames with destructors:   %7.1f ns\n", per_call(body));
}
