// SPDX-License-Identifier: Apache-2.0
// The queue of enqueued tasks (task_queue.h).
#include "pool/task_queue.h"

namespace echo_processing {
namespace thread_pool_detail {

// Splices from onto the end of to in constant time and leaves from empty. An empty from leaves to
// untouched.
void task_queue::append(list& to, list& from) noexcept
{
    if (from.head == nullptr)
        return;
    if (to.tail != nullptr)
        to.tail->next = from.head;
    else
        to.head = from.head;
    to.tail = from.tail;
    from = list{};
}

void task_queue::push(queued_task* task) noexcept
{
    task->next = nullptr;
    list one{task, task};
    append(tasks_, one);
    // The seq_cst increment comes after the link. It is the publication that a worker's has_tasks
    // look sees before it sleeps.
    queued_.fetch_add(1, std::memory_order_seq_cst);
}

queued_task* task_queue::pop() noexcept
{
    // A zero count returns at once without locking the mutex.
    if (queued_.load(std::memory_order_seq_cst) == 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    queued_task* task = tasks_.head;
    // Another popper may have taken the last task between the count check and the lock.
    if (task == nullptr)
        return nullptr;
    tasks_.head = task->next;
    if (tasks_.head == nullptr)
        tasks_.tail = nullptr;
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return task;
}

void task_queue::drop_set_aside() noexcept
{
    list dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        append(dropped, set_aside_);
    }
    while (queued_task* task = dropped.head) {
        dropped.head = task->next;
        task->destroy(task);
    }
}

void task_queue::set_aside_in_child(const std::exception_ptr& broken) noexcept
{
    // Every inherited task is abandoned before the list is moved, so each future learns of
    // `broken`.
    for (queued_task* task = tasks_.head; task != nullptr; task = task->next)
        task->abandon(task, broken);
    append(set_aside_, tasks_);
    // Zeroing the count keeps pop and has_tasks from seeing the set-aside tasks.
    queued_.store(0, std::memory_order_relaxed);
}

} // namespace thread_pool_detail
} // namespace echo_processing
