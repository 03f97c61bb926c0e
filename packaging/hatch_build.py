"""Marks the pondrik wheel as what it is: a Linux x86-64 binary, not pure Python.

hatchling would tag a wheel with no compiled extension py3-none-any, and pip
would then install it anywhere, the binary failing only when git runs the hook.
The tag comes from pyproject.toml, where the build writes it.
"""

from hatchling.builders.hooks.plugin.interface import BuildHookInterface


class CustomBuildHook(BuildHookInterface):
    def initialize(self, version, build_data):
        build_data["pure_python"] = False
        build_data["tag"] = self.config["tag"]
