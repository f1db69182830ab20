// Stands where the cam module will: a shared object built with hidden visibility that
// links the transport whole. It adds nothing; what it exports is the transport's.
namespace {
[[maybe_unused]] int unexportedHelper() {
    return 0;
}
}  // namespace
