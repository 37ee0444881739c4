"""The frei0r plug-in loaded through ctypes, as a frei0r host loads it: for the Python tests.

Load one plug-in per process: its imaging library and the module it loads are found by their
soname, and a second copy of the plug-in in the same process would share the first one's.
"""

import ctypes

F0R_PARAM_BOOL = 0
F0R_PARAM_STRING = 4


class ParamInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("type", ctypes.c_int), ("explanation", ctypes.c_char_p)]


class PluginInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("author", ctypes.c_char_p), ("plugin_type", ctypes.c_int),
                ("color_model", ctypes.c_int), ("frei0r_version", ctypes.c_int), ("major_version", ctypes.c_int),
                ("minor_version", ctypes.c_int), ("num_params", ctypes.c_int), ("explanation", ctypes.c_char_p)]


class Plugin:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        lib = self.lib
        lib.f0r_get_plugin_info.argtypes = [ctypes.POINTER(PluginInfo)]
        lib.f0r_get_param_info.argtypes = [ctypes.POINTER(ParamInfo), ctypes.c_int]
        lib.f0r_construct.restype = ctypes.c_void_p
        lib.f0r_construct.argtypes = [ctypes.c_uint, ctypes.c_uint]
        lib.f0r_destruct.argtypes = [ctypes.c_void_p]
        lib.f0r_set_param_value.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
        lib.f0r_get_param_value.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
        lib.f0r_update2.argtypes = [ctypes.c_void_p, ctypes.c_double] + [ctypes.c_void_p] * 4
        if lib.f0r_init() != 1:
            raise RuntimeError("f0r_init failed")

    def params(self):
        """[(name, type)] in the plug-in's order."""
        info = PluginInfo()
        self.lib.f0r_get_plugin_info(ctypes.byref(info))
        result = []
        for index in range(info.num_params):
            param = ParamInfo()
            self.lib.f0r_get_param_info(ctypes.byref(param), index)
            result.append((param.name.decode(), param.type))
        return result

    def instance(self, width, height):
        return Instance(self, width, height)


class Instance:
    def __init__(self, plugin, width, height):
        self.lib = plugin.lib
        self.size = width * height * 4
        self.handle = self.lib.f0r_construct(width, height)
        if not self.handle:
            raise RuntimeError("f0r_construct failed")

    def close(self):
        self.lib.f0r_destruct(self.handle)

    def set_string(self, index, text):
        value = ctypes.c_char_p(text.encode())
        self.lib.f0r_set_param_value(self.handle, ctypes.addressof(value), index)

    def set_bool(self, index, on):
        value = ctypes.c_double(1.0 if on else 0.0)
        self.lib.f0r_set_param_value(self.handle, ctypes.addressof(value), index)

    def get_string(self, index):
        value = ctypes.c_char_p()
        self.lib.f0r_get_param_value(self.handle, ctypes.addressof(value), index)
        return value.value.decode()

    def get_bool(self, index):
        value = ctypes.c_double()
        self.lib.f0r_get_param_value(self.handle, ctypes.addressof(value), index)
        return value.value

    def update(self, plate, matte):
        """The keyed frame of two BGRA frames (bytes) of the instance's size."""
        plate_buffer = ctypes.create_string_buffer(plate, self.size)
        matte_buffer = ctypes.create_string_buffer(matte, self.size)
        out = ctypes.create_string_buffer(self.size)
        self.lib.f0r_update2(self.handle, 0.0, plate_buffer, matte_buffer, None, out)
        return out.raw
