// Clang thread-safety annotations; empty for other compilers.
#ifndef ECHOROUND_PLATFORM_THREAD_ANNOTATIONS_H_
#define ECHOROUND_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define ECHOROUND_TSA(x) __attribute__((x))
#else
// Drops its argument, so other compilers never see the attribute names.
#define ECHOROUND_TSA(x)
#endif

#define CAPABILITY(x) ECHOROUND_TSA(capability(x))
#define SCOPED_CAPABILITY ECHOROUND_TSA(scoped_lockable)
#define GUARDED_BY(x) ECHOROUND_TSA(guarded_by(x))
// Guards what a pointer points to, not the pointer itself.
#define PT_GUARDED_BY(x) ECHOROUND_TSA(pt_guarded_by(x))
// The caller holds the lock on entry and still on return, as with CondVar::Wait().
#define REQUIRES(...) ECHOROUND_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ECHOROUND_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ECHOROUND_TSA(release_capability(__VA_ARGS__))
// The caller must not hold the lock, for functions that take it themselves.
#define EXCLUDES(...) ECHOROUND_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ECHOROUND_TSA(no_thread_safety_analysis)

#endif  // ECHOROUND_PLATFORM_THREAD_ANNOTATIONS_H_
