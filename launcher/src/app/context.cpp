/*
 * Assembles the application context and can run such work on a thread with a chosen stack size,
 * which std::thread cannot set. The job and its result live in the caller's frame, and the caller
 * joins before reading them, so no lock is needed.
 */
#include "app/context.hpp"

#include <pthread.h>

#include <memory>

namespace zarvo {
namespace {

struct ThreadJob {
    std::function<std::expected<AppContext, std::string>()> body;
    std::optional<std::expected<AppContext, std::string>> result;
};

// An exception that left a thread's start routine would end the program, so it becomes the job's
// error text.
void* run_thread_job(void* argument) {
    auto* job = static_cast<ThreadJob*>(argument);
    try {
        job->result = job->body();
    } catch (std::exception const& failure) {
        job->result = std::unexpected(std::string(failure.what()));
    } catch (...) {
        job->result = std::unexpected(std::string("unknown exception"));
    }
    return nullptr;
}

struct AttributesDeleter {
    void operator()(pthread_attr_t* attributes) const { pthread_attr_destroy(attributes); }
};

} // namespace

std::expected<AppContext, std::string> generated_context(shell::AssetTable assets) {
    AppConfig config = builtin_config();
    auto package = builtin_package();
    if (!package) {
        return std::unexpected(package.error());
    }
    return AppContext{std::move(config), assets, std::move(*package),
                      shell::builtin_permission_table()};
}

std::expected<AppContext, std::string> make_context(shell::AssetTable assets) {
    return generated_context(assets);
}

// The outer optional is empty when the body never ran; an inner error is the body's own failure.
std::optional<std::expected<AppContext, std::string>>
run_on_thread_with_stack(std::size_t stack_size,
                         std::function<std::expected<AppContext, std::string>()> body) {
    pthread_attr_t attributes_storage;
    if (pthread_attr_init(&attributes_storage) != 0) {
        return std::nullopt;
    }
    // Owned only after a successful init, and destroyed on every return below; the storage itself
    // stays on the stack.
    std::unique_ptr<pthread_attr_t, AttributesDeleter> const attributes(&attributes_storage);
    if (pthread_attr_setstacksize(attributes.get(), stack_size) != 0) {
        return std::nullopt;
    }
    ThreadJob job{std::move(body), std::nullopt};
    pthread_t thread{};
    if (pthread_create(&thread, attributes.get(), run_thread_job, &job) != 0) {
        return std::nullopt;
    }
    // The thread works on `job` in this frame, so returning before the join would leave it a
    // dangling pointer.
    pthread_join(thread, nullptr);
    if (!job.result) {
        return std::expected<AppContext, std::string>(std::unexpected(std::string("no result")));
    }
    return std::move(job.result);
}

} // namespace zarvo
