// The job queue: a singly linked list ordered by the seconds left until each
// job is due. No lock: the scheduler and the measurement pass never use it at
// the same time.

#include "utilities/queue.h"

#include <cstdio>

#include "utilities/errorline.h"

PriorityJobQueueNode* queue = nullptr;

bool empty() { return queue == nullptr || queue->job == nullptr; }

Job* top() { return empty() ? nullptr : queue->job; }

int push(Job* job) {
    if (queue == nullptr) queue = new PriorityJobQueueNode{nullptr, nullptr};
    if (queue->job == nullptr) {
        queue->job = job;
        return 0;
    }
    PriorityJobQueueNode* node = new PriorityJobQueueNode{job, nullptr};
    if (job->period < queue->job->period) {
        node->next = queue;
        queue = node;
        return 0;
    }
    // Never in front of a head of equal period; in front of every later job
    // of equal or greater period.
    PriorityJobQueueNode* previous = queue;
    while (previous->next != nullptr && previous->next->job->period < job->period) previous = previous->next;
    node->next = previous->next;
    previous->next = node;
    return 0;
}

Job* pop() {
    if (empty()) return nullptr;
    Job* job = queue->job;
    if (queue->next != nullptr) {
        PriorityJobQueueNode* oldHead = queue;
        queue = queue->next;
        delete oldHead;
    } else {
        // The first node stays in place, empty, for the next push.
        queue->job = nullptr;
    }
    return job;
}

void printQueue() {
    if (empty()) {
        std::fputs("queue: [ {Empty} ]\n", stderr);
        return;
    }
    std::fputs("queue: [ ", stderr);
    int position = 0;
    for (PriorityJobQueueNode* node = queue; node != nullptr && node->job != nullptr; node = node->next)
        std::fprintf(stderr, "%d:{%d, %d} ", position++, static_cast<int>(node->job->jobType), node->job->period);
    std::fputs("]\n", stderr);
}

RC decrmentPeriods(PriorityJobQueueNode* queue, int n) {
    if (queue == nullptr) {
        ERROR_LINE("Queue is NULL. Can't Decrement periods.");
        return RC_ERROR;
    }
    if (queue->job == nullptr) {
        ERROR_LINE("Queue Job is NULL. Can't Decrement periods.");
        return RC_ERROR;
    }
    for (PriorityJobQueueNode* node = queue; node != nullptr && node->job != nullptr; node = node->next)
        node->job->period -= n;
    return RC_OK;
}

RC createInitialJobs(int* CPUPeriod, int* RAMPeriod, int* DataBusPeriod, int* NetworkPeriod) {
    queue = new PriorityJobQueueNode{nullptr, nullptr};
    const Job jobs[] = {
        {*CPUPeriod, CPU_JOB},
        {*RAMPeriod, RAM_JOB},
        {*DataBusPeriod, DISK_JOB},
        {*NetworkPeriod, NETWORK_JOB},
    };
    bool anyEnabled = false;
    for (const Job& job : jobs) {
        // A period of 0 or less switches the resource off: it gets no job.
        if (job.period > 0) {
            push(new Job(job));
            anyEnabled = true;
        }
    }
    if (!anyEnabled) {
        ERROR_LINE("All measurements disabled via command line period arguments.\nExiting...");
        return RC_ERROR;
    }
    return RC_OK;
}

void releaseQueue() {
    while (queue != nullptr) {
        PriorityJobQueueNode* node = queue;
        queue = node->next;
        delete node->job;
        delete node;
    }
}
