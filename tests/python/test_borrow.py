"""Borrows of an instance for the length of a method call, and class details."""

import threading
import time

import pytest

import _ostrel_zurud_probe as probe


def hold_in_thread(counter, seconds, exclusive):
    t = threading.Thread(target=counter.hold, args=(seconds, exclusive))
    t.start()
    time.sleep(0.1)
    return t


@pytest.mark.parametrize(
    "first,second,error",
    [
        (True, False, "Already mutably borrowed"),
        (True, True, "Already borrowed"),
        (False, True, "Already borrowed"),
    ],
)
def test_conflicting_borrows(first, second, error):
    c = probe.Counter()
    t = hold_in_thread(c, 0.5, first)
    with pytest.raises(RuntimeError) as info:
        c.hold(0, second)
    assert str(info.value) == error
    t.join()
    assert c.hold(0, True) >= 1  # free again after the call


def test_shared_borrows_do_not_conflict():
    c = probe.Counter()
    t = hold_in_thread(c, 0.4, False)
    assert c.hold(0.01, False) == 0
    t.join()


def test_class_details():
    assert probe.Counter.__module__ == "builtins"
    assert probe.Counter.__text_signature__ == "(value=0)"
    assert probe.Counter.hold.__text_signature__ == "($self, seconds, exclusive)"
    c = probe.Counter(value=41)
    assert c.hold(0, True) == 42
    with pytest.raises(TypeError):
        probe.Counter(1, 2)
    with pytest.raises(TypeError):
        probe.Counter(nope=1)
