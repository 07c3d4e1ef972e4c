// Picks the block renderer for this processor, once: the processor's features
// are asked once, and a plain rule maps them to the renderers it can run.
#include "block_render.hpp"

#if (defined(__arm__) || defined(__s390x__)) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace converter {

ProcessorFeatures this_processor() noexcept
{
    ProcessorFeatures features;
#if defined(__x86_64__)
    // This may run before the start-up code that asks the processor (from
    // another static initialiser), so ask now. The AVX checks also ask
    // whether the operating system saves the wide registers.
    __builtin_cpu_init();
    features.ssse3 = __builtin_cpu_supports("ssse3");
    features.avx2 = __builtin_cpu_supports("avx2");
    features.avx512bw = __builtin_cpu_supports("avx512bw");
    features.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
    features.avx512vbmi2 = __builtin_cpu_supports("avx512vbmi2");
    features.popcnt = __builtin_cpu_supports("popcnt");
#endif
#if defined(__arm__) && defined(__linux__)
    // The kernel's word on the processor: it reports NEON only where it
    // also saves the NEON registers.
    features.neon = (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
#endif
#if defined(__s390x__) && defined(__linux__)
    // Likewise the vector facility: reported where the kernel saves the
    // vector registers.
    features.vx = (getauxval(AT_HWCAP) & HWCAP_S390_VX) != 0;
#endif
    return features;
}

RendererList renderers_for([[maybe_unused]] const ProcessorFeatures& features) noexcept
{
    RendererList found;
    const auto add = [&found](const BlockRenderer& renderer) { found.list[found.count++] = &renderer; };
    add(kScalarRenderer);
#if defined(__aarch64__)
    // NEON is part of every ARMv8-A processor: nothing to ask.
    add(kNeonRenderer);
#endif
#if defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    // Little-endian POWER Linux starts at POWER8, which has VSX: nothing to ask.
    add(kVsxRenderer);
#endif
#if defined(__arm__)
    // Some ARMv7 processors have no NEON (NVIDIA's Tegra 2, the Cortex-R
    // cores), and no ARMv5 or ARMv6 one has it.
    if (features.neon) add(kNeon32Renderer);
#endif
#if defined(__s390x__) && !defined(__clang__)
    // Debian's s390x starts at z196; the vector facility came with z13. (A
    // clang build has no z13 renderer: block_render.hpp.)
    if (features.vx) add(kZvectorRenderer);
#endif
#if defined(__x86_64__)
    if (features.ssse3) add(kSsse3Renderer);
    if (features.avx2) add(kAvx2Renderer);
    if (features.avx512bw && features.avx512vbmi && features.avx512vbmi2 && features.popcnt) add(kAvx512Renderer);
#endif
    return found;
}

namespace {

const RendererList& supported() noexcept
{
    static const RendererList found = renderers_for(this_processor());
    return found;
}

} // namespace

std::span<const BlockRenderer* const> supported_renderers() noexcept { return supported().view(); }

const BlockRenderer& chosen_renderer() noexcept { return *supported_renderers().back(); }

} // namespace converter
