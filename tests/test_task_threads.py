"""How the threads of a process are shared out among the tasks that run in it at once."""

import os

import pytest

from korvane.structural import _task_threads
from korvane.structural._task_threads import Shares, task_threads

# Steps: "+name" starts a task, "-name" ends it; `grants` are the threads each task got.
SEQUENCES = [
    ("alone-takes-the-budget", 4, ["+a"], {"a": 4}),
    ("busy-worker-one-each", 4, ["+a", "+b", "+c", "+d"], {"a": 4, "b": 1, "c": 1, "d": 1}),
    ("freed-threads-shared", 8, ["+a", "+b", "-a", "+c"], {"a": 8, "b": 1, "c": 4}),
    ("equal-shares-once-free", 6, ["+a", "+b", "+c", "-a", "+d", "-b", "-c", "+e"],
     {"a": 6, "b": 1, "c": 1, "d": 2, "e": 3}),
    ("one-thread-budget", 1, ["+a", "+b", "-a", "+c"], {"a": 1, "b": 1, "c": 1}),
]


@pytest.mark.parametrize(("budget", "steps", "grants"),
                         [pytest.param(*case[1:], id=case[0]) for case in SEQUENCES])
def test_shares_of_a_budget(budget, steps, grants):
    shares = Shares()
    got, running = {}, set()
    for step in steps:
        name = step[1:]
        if step[0] == "+":
            got[name] = shares.acquire(budget)
            running.add(name)
            # Beyond the budget, a task gets only the one thread it cannot do without.
            assert shares.in_use <= budget + shares.running - 1
        else:
            shares.release(got[name])
            running.remove(name)
    assert got == grants
    for name in running:
        shares.release(got[name])
    assert (shares.running, shares.in_use) == (0, 0)


def test_a_lone_task_of_this_process_gets_every_core_and_gives_them_back():
    with task_threads() as threads:
        assert threads == len(os.sched_getaffinity(0))
        with task_threads() as second:
            assert second == 1
    assert (_task_threads._shares.running, _task_threads._shares.in_use) == (0, 0)


def test_an_explicit_thread_count_is_used_as_given():
    with task_threads(3) as threads:
        assert threads == 3
        assert _task_threads._shares.running == 0


def test_shares_are_given_back_when_the_block_fails():
    with pytest.raises(RuntimeError, match="block failed"):
        with task_threads():
            raise RuntimeError("block failed")
    assert (_task_threads._shares.running, _task_threads._shares.in_use) == (0, 0)
