"""Without PyTorch the module still imports, and its first use names the extra to install."""

import re

import fresh_interpreter


def test_using_it_without_torch_names_the_extra():
    ran = fresh_interpreter.run(
        "import sys\n"
        "sys.modules['torch'] = None  # as if PyTorch were not installed\n"
        "from korvane.structural import torch as kt\n"
        "try:\n"
        "    kt.SSIM\n"
        "except ModuleNotFoundError as error:\n"
        "    print(error.name, '|', error)\n")
    assert ran.returncode == 0, ran.stderr
    name, message = ran.stdout.split(" | ")
    assert name == "torch"
    assert "korvane.structural.torch needs PyTorch" in message
    assert re.search(r"\[torch\]|torch extra", message), message
