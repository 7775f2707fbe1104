// The platform's detached threads: a library that is unloaded while one of
// its detached threads still runs stays mapped until the thread has left
// its code, which the thread then returns through without harm.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

bool Mapped(const std::string &Path)
{
    std::ifstream Maps("/proc/self/maps");
    std::string Line;
    while (std::getline(Maps, Line))
        if (Line.find(" " + Path) != std::string::npos)
            return true;
    return false;
}

int ThreadCount()
{
    int Count = 0;
    if (DIR *Tasks = ::opendir("/proc/self/task")) {
        while (const dirent *Entry = ::readdir(Tasks))
            Count += Entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(Tasks);
    }
    return Count;
}

TEST(DetachedThread, KeepsItsLibraryMappedUntilItEnds)
{
    void *Library = ::dlopen(KELM_DETACHED_THREAD_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Library, nullptr) << ::dlerror();
    using TStart = int (*)(int, int);
    const auto Start = reinterpret_cast<TStart>(::dlsym(Library, "StartWaitingThread"));
    ASSERT_NE(Start, nullptr);
    int Wait[2], Done[2];
    ASSERT_EQ(::pipe(Wait), 0);
    ASSERT_EQ(::pipe(Done), 0);
    ASSERT_EQ(Start(Wait[0], Done[1]), 0);
    const int WithThread = ThreadCount();

    // Unloaded by its last user while the thread waits in it.
    ASSERT_EQ(::dlclose(Library), 0);
    EXPECT_TRUE(Mapped(KELM_DETACHED_THREAD_PROBE)) << "unmapped under a thread that runs in it";

    // The thread goes on, and ends, through the library's code.
    ASSERT_EQ(::write(Wait[1], "x", 1), 1);
    char Byte = 0;
    ASSERT_EQ(::read(Done[0], &Byte, 1), 1);
    const auto Deadline = Clock::now() + std::chrono::minutes(1);
    while (ThreadCount() >= WithThread && Clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ThreadCount(), WithThread - 1) << "the thread did not end";
    for (int Fd : {Wait[0], Wait[1], Done[0], Done[1]})
        ::close(Fd);
}

} // namespace
