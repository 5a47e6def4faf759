#pragma once

#include "config/config.h"

enum JOB { CPU_JOB = 0, RAM_JOB = 1, DISK_JOB = 2, NETWORK_JOB = 3 };

struct Job {
    int period;  // seconds until due; the full period when the job is put in
    JOB jobType;
};

struct PriorityJobQueueNode {
    Job* job;
    PriorityJobQueueNode* next;
};

// The process-wide queue: null until createInitialJobs runs. Ordered by
// ascending period from the head. The queue owns its nodes; pop hands the job
// (allocated with new) to the caller.
extern PriorityJobQueueNode* queue;

bool empty();
Job* top();
int push(Job* job);
Job* pop();
void printQueue();
RC decrmentPeriods(PriorityJobQueueNode* queue, int n);
RC createInitialJobs(int* CPUPeriod, int* RAMPeriod, int* DataBusPeriod, int* NetworkPeriod);

// Frees every node and the jobs still queued, and leaves `queue` null. The
// daemon keeps its queue until the process ends; this is for tests and for a
// shut-down that wants to leave nothing allocated.
void releaseQueue();
