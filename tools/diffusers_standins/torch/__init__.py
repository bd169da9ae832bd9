"""A stand-in for the parts of torch that QIRO's diffusers scripts use, for
tests on machines without the real package: dtypes, devices and a seeded
generator."""

import random

bfloat16 = "bfloat16"
float16 = "float16"
float32 = "float32"


class _Cuda:
    @staticmethod
    def is_available():
        return False


cuda = _Cuda()


class Generator:
    def __init__(self, device="cpu"):
        self.device = device
        self.random = random.Random(0)

    def manual_seed(self, seed):
        self.random = random.Random(seed)
        return self
