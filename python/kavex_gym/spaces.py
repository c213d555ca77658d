"""Minimal spaces with Gymnasium's attributes and methods.

Box, Discrete, MultiDiscrete and Dict behave like their gymnasium.spaces
namesakes for what environments and training code use: `shape`, `dtype`,
`low`/`high` (Box), `n`/`start` (Discrete), `nvec` (MultiDiscrete),
`spaces` (Dict), `sample()`, `contains()` (and `x in space`), `seed()` and
`np_random`. They do not depend on Gymnasium; `to_gymnasium(space)` makes the
real ones when Gymnasium is installed.
"""
from collections import OrderedDict

import numpy as np


class Space:
    def __init__(self, shape, dtype, seed=None):
        self.shape = None if shape is None else tuple(int(s) for s in shape)
        self.dtype = None if dtype is None else np.dtype(dtype)
        self._np_random = None
        if seed is not None:
            self.seed(seed)

    @property
    def np_random(self):
        if self._np_random is None:
            self.seed()
        return self._np_random

    def seed(self, seed=None):
        """Seeds the generator `sample` draws from; returns the seeds used."""
        self._np_random = np.random.default_rng(seed)
        return [seed]

    def __contains__(self, x):
        return self.contains(x)

    @property
    def is_np_flattenable(self):
        return True


class Box(Space):
    """Arrays of `shape` whose every element lies in [low, high]."""

    def __init__(self, low, high, shape=None, dtype=np.float32, seed=None):
        dtype = np.dtype(dtype)
        if shape is None:
            shape = np.broadcast(np.asarray(low), np.asarray(high)).shape
        self.low = np.full(shape, low, dtype=dtype) if np.isscalar(low) else np.broadcast_to(
            np.asarray(low, dtype=dtype), shape).copy()
        self.high = np.full(shape, high, dtype=dtype) if np.isscalar(high) else np.broadcast_to(
            np.asarray(high, dtype=dtype), shape).copy()
        super().__init__(shape, dtype, seed)

    def sample(self):
        if np.issubdtype(self.dtype, np.integer):
            return self.np_random.integers(self.low, self.high, endpoint=True).astype(self.dtype).reshape(self.shape)
        low = np.where(np.isfinite(self.low), self.low, -1e6).astype(np.float64)
        high = np.where(np.isfinite(self.high), self.high, 1e6).astype(np.float64)
        return self.np_random.uniform(low, high).astype(self.dtype).reshape(self.shape)

    def contains(self, x):
        if not isinstance(x, np.ndarray):
            try:
                x = np.asarray(x, dtype=self.dtype)
            except (ValueError, TypeError):
                return False
        return bool(np.can_cast(x.dtype, self.dtype) and x.shape == self.shape and
                    np.all(x >= self.low) and np.all(x <= self.high))

    def __repr__(self):
        return "Box(%s, %s, %s, %s)" % (self.low.min(), self.high.max(), self.shape, self.dtype)

    def __eq__(self, other):
        return (isinstance(other, Box) and self.shape == other.shape and self.dtype == other.dtype and
                np.array_equal(self.low, other.low) and np.array_equal(self.high, other.high))


class Discrete(Space):
    """One integer of start, start + 1, ..., start + n - 1."""

    def __init__(self, n, seed=None, start=0):
        self.n = np.int64(n)
        self.start = np.int64(start)
        super().__init__((), np.int64, seed)

    def sample(self):
        return np.int64(self.start + self.np_random.integers(self.n))

    def contains(self, x):
        if isinstance(x, (int, np.integer)):
            v = int(x)
        elif isinstance(x, np.ndarray) and x.shape == () and np.issubdtype(x.dtype, np.integer):
            v = int(x)
        else:
            return False
        return bool(self.start <= v < self.start + self.n)

    def __repr__(self):
        return "Discrete(%d)" % self.n if self.start == 0 else "Discrete(%d, start=%d)" % (self.n, self.start)

    def __eq__(self, other):
        return isinstance(other, Discrete) and self.n == other.n and self.start == other.start


class MultiDiscrete(Space):
    """Integer arrays whose element i lies in 0 .. nvec[i] - 1."""

    def __init__(self, nvec, dtype=np.int64, seed=None):
        self.nvec = np.asarray(nvec, dtype=dtype)
        super().__init__(self.nvec.shape, dtype, seed)

    def sample(self):
        return (self.np_random.random(self.nvec.shape) * self.nvec).astype(self.dtype)

    def contains(self, x):
        if isinstance(x, (list, tuple)):
            x = np.asarray(x)
        if not isinstance(x, np.ndarray) or not np.issubdtype(x.dtype, np.integer):
            return False
        return bool(x.shape == self.shape and np.all(x >= 0) and np.all(x < self.nvec))

    def __repr__(self):
        return "MultiDiscrete(%s)" % self.nvec

    def __eq__(self, other):
        return isinstance(other, MultiDiscrete) and np.array_equal(self.nvec, other.nvec)


class Dict(Space):
    """A dict of spaces, keyed by name (in the order given)."""

    def __init__(self, spaces, seed=None):
        self.spaces = OrderedDict(spaces)
        super().__init__(None, None, None)
        if seed is not None:
            self.seed(seed)

    def seed(self, seed=None):
        """One seed for all: each subspace gets its own seed drawn from it."""
        super().seed(seed)
        seeds = self._np_random.integers(2 ** 63, size=len(self.spaces))
        for space, s in zip(self.spaces.values(), seeds):
            space.seed(int(s))
        return [seed]

    def sample(self):
        return OrderedDict((key, space.sample()) for key, space in self.spaces.items())

    def contains(self, x):
        if not isinstance(x, dict) or x.keys() != self.spaces.keys():
            return False
        return all(space.contains(x[key]) for key, space in self.spaces.items())

    def __getitem__(self, key):
        return self.spaces[key]

    def keys(self):
        return self.spaces.keys()

    def items(self):
        return self.spaces.items()

    def __iter__(self):
        return iter(self.spaces)

    def __len__(self):
        return len(self.spaces)

    def __repr__(self):
        return "Dict(%s)" % ", ".join("%r: %r" % (k, s) for k, s in self.spaces.items())

    def __eq__(self, other):
        return isinstance(other, Dict) and self.spaces == other.spaces


def to_gymnasium(space):
    """The same space as a gymnasium.spaces object (needs Gymnasium)."""
    from gymnasium import spaces as gs  # noqa: imported only when asked for
    if isinstance(space, Box):
        return gs.Box(space.low, space.high, space.shape, space.dtype)
    if isinstance(space, Discrete):
        return gs.Discrete(int(space.n), start=int(space.start))
    if isinstance(space, MultiDiscrete):
        return gs.MultiDiscrete(space.nvec)
    if isinstance(space, Dict):
        return gs.Dict({k: to_gymnasium(s) for k, s in space.spaces.items()})
    raise TypeError("not a kavex_gym space: %r" % (space,))
