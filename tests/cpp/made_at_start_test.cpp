// made_at_start_test.cpp - process-wide state made while the program starts: a child forked while a thread is at its first use never hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "fork_child.hpp"
#include "jvol/image/cache.hpp"
#include "kernels/chacha.hpp"
#include "kernels/decode.hpp"
#include "kernels/half.hpp"
#include "kernels/intensity.hpp"
#include "kernels/layout.hpp"
#include "kernels/resample.hpp"
#include "nifti/io/decompression_cache.hpp"
#include "nifti/io/map_cache.hpp"
#include "platform/byte_buffer.hpp"
#include "platform/fork_safe_mutex.hpp"
#include "platform/hidden_names.hpp"

namespace quarn {
namespace {

// State made at its first use would be made by the calling thread under the compiler's initialisation guard.
// A fork() that happens meanwhile leaves the guard taken in the child, where the thread making the state does
// not exist, and the child's own first use waits for good. The fork is made to happen meanwhile: a thread
// holds a fork-safe mutex, so the fork waits in its prepare handler holding the list of those mutexes (and
// all the others), which the first use of any such state needs; the use starts then, and the fork goes on
// once the holder lets go. Each case needs a process that has not used the state yet, as ctest gives it.
struct FirstUse {
    const char* name;
    void (*use)();
};

void use_decompression_cache() { (void)nifti::io::load_cached("/nonexistent/quarn/a.nii.gz"); }
void use_jvol_cache() { (void)jvol::load_cached("/nonexistent/quarn/a.jvol", std::nullopt); }
void use_map_cache() { (void)nifti::io::cached_nifti_map("/nonexistent/quarn/a.nii"); }
void use_mapped_file_registry() { (void)MemoryMap::open("/proc/self/exe"); }  // a file that is there to map
void use_held_name_record() { (void)HeldName::take(DirectoryKey{}, ".a.nii.quarn-000000"); }

const FirstUse kFirstUses[] = {
    {"DecompressionCache", &use_decompression_cache},
    {"JvolCache", &use_jvol_cache},
    {"MapCache", &use_map_cache},
    {"MappedFileRegistry", &use_mapped_file_registry},
    {"HeldNameRecord", &use_held_name_record},
    {"DecodeKernels", [] { (void)decode_kernels(); }},
    {"HalfKernels", [] { (void)half_kernels(); }},
    {"ChaChaKernels", [] { (void)chacha_kernels(); }},
    {"IntensityKernels", [] { (void)intensity_kernels(); }},
    {"ResampleKernels", [] { (void)resample_kernels(); }},
    {"LayoutKernels", [] { (void)layout_kernels(); }},
};

class MadeAtStart : public ::testing::TestWithParam<FirstUse> {};

TEST_P(MadeAtStart, AChildForkedDuringTheFirstUseUsesItToo) {
    const FirstUse& first = GetParam();
    ForkSafeMutex gate(LockLevel::Inner);  // the last one the fork takes
    std::atomic<bool> held{false}, forked{false};
    // Both threads live on until the fork is over, so the child knows none that ended unjoined.
    const auto wait_for_the_fork = [&] {
        while (!forked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread holder([&] {
        {
            std::lock_guard<ForkSafeMutex> lock(gate);
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        wait_for_the_fork();
    });
    while (!held) std::this_thread::yield();
    std::thread user([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the fork is waiting for the gate by now
        first.use();
        wait_for_the_fork();
    });
    const std::string child = fork_test::run_in_child([&] {
        first.use();
        return 0;
    }, 5);
    forked = true;
    user.join();
    holder.join();
    EXPECT_EQ(child, "exit 0") << first.name;
}

INSTANTIATE_TEST_SUITE_P(ProcessState, MadeAtStart, ::testing::ValuesIn(kFirstUses),
                         [](const ::testing::TestParamInfo<FirstUse>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn
