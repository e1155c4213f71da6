"""The folder order of src/ and the libraries one file wraps (scripts/check_layering.py), and the tests that pin the
headers' promises (scripts/check_promises.py).

No #include runs from a lower folder to a higher one; TBB, ISA-L, libdeflate and Python headers stay in their one place;
the header of the pool's loops is included only where a parallel loop runs. Every promise of a header's "What holds:"
list names tests that exist.
"""
import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _script(name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "scripts" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


check_layering = _script("check_layering")
check_promises = _script("check_promises")


def test_source_tree_keeps_the_folder_order():
    assert check_layering.violations(ROOT / "src") == []


def test_tests_and_benches_include_the_loops_header_only_where_they_run_a_loop():
    assert check_layering.loop_header_problems(ROOT / "tests" / "cpp") == []
    assert check_layering.loop_header_problems(ROOT / "bench") == []


LOOP = "Status f(Body& body) { return parallel_for(8, 1, body); }"


@pytest.mark.parametrize("includer, line, allowed", [
    ("nifti/image/decode.cpp", '#include "kernels/decode.hpp"', True),       # down a floor
    ("platform/cpu.cpp", '#include "nifti/header/header.hpp"', False),        # up a floor
    ("array/typed_array.hpp", '#include "kernels/half.hpp"', False),
    ("nifti/io/nifti_files.cpp", '#include "formats/by_extension.hpp"', False),
    ("jvol/record.cpp", '#include "nifti/image/image.hpp"', False),           # same floor, other folder
    ("nifti/image/image.cpp", '#include "jvol/record.hpp"', False),
    ("pipeline/lazy.cpp", '#include "transforms/intensity.hpp"', True),       # declared exception
    ("transforms/intensity.cpp", '#include "pipeline/lazy.hpp"', False),      # ... one way only
    ("nifti/io/nifti_files.cpp", '#include "nifti/header/header.hpp"', True),  # inside nifti: down
    ("nifti/header/parse.cpp", '#include "nifti/image/image.hpp"', False),   # inside nifti: up
    ("nifti/image/image.hpp", '#include "nifti/io/nifti_files.hpp"', False),
    ("jvol/codec/decoding.cpp", '#include "jvol/codec/encoding.hpp"', False),  # decoder never sees the encoder
    ("jvol/codec/subbands.hpp", '#include "jvol/codec/encoding.hpp"', False),
    ("jvol/codec/encoding.cpp", '#include "jvol/codec/subbands.hpp"', True),
    ("jvol/file_io.cpp", '#include "jvol/codec/encoding.hpp"', True),
    ("jvol/image/load.cpp", '#include "nifti/image/image.hpp"', True),      # image-level jvol sits on nifti
    ("jvol/image/save.cpp", '#include "jvol/codec/encoding.hpp"', True),
    ("jvol/record.cpp", '#include "jvol/image/samples.hpp"', False),        # ... above the codec and record
    ("jvol/codec/decoding.cpp", '#include "jvol/image/load.hpp"', False),
    ("nifti/io/cropped.cpp", '#include "jvol/image/load.hpp"', False),
    ("jvol/image/load.cpp", '#include "formats/by_extension.hpp"', False),  # ... and below formats
    ("nifti/io/mgzip.cpp", '#include "compress/gzip_writer.hpp"', True),     # compress sits below nifti
    ("compress/gzip_writer.hpp", f'#include "platform/threads/parallel.hpp"\n{LOOP}', True),
    ("compress/one_shot.hpp", '#include "array/nd_array.hpp"', True),
    ("compress/gzip_stream.cpp", '#include "nifti/header/header.hpp"', False),  # ... knows nothing of NIfTI
    ("compress/crc32.cpp", '#include "kernels/select.hpp"', False),         # ... nor of the kernels
    ("kernels/scalar.cpp", '#include "compress/crc32.hpp"', False),
    ("platform/file_name.cpp", '#include "compress/gzip_member.hpp"', False),
    ("gadgets/x.cpp", '#include "error/error.hpp"', False),                  # undeclared folder
    ("error/error.cpp", '#include "gadgets/x.hpp"', False),
    ("nifti/image/image.cpp", "#include <Python.h>", False),                 # only python/ sees Python
    ("kernels/x86/avx2.cpp", "#include <numpy/arrayobject.h>", False),
    ("python/numpy_export.cpp", "#include <numpy/arrayobject.h>", True),
    ("platform/file_access.cpp", '#include "platform/interruption.hpp"', True),      # the file system's platform
    ("platform/file_access.cpp", '#include "platform/threads/cpu_set.hpp"', False),  # ... lies below the threads
    ("platform/threads/stand_ins.cpp", '#include "platform/interruption.hpp"', True),
    ("platform/threads/call_width.hpp", '#include "platform/threads/pool_threads.hpp"', True),  # inside threads: down
    ("platform/threads/pool_threads.hpp", '#include "platform/threads/call_width.hpp"', False),  # ... up
    ("platform/threads/stand_ins.hpp", f'#include "platform/threads/parallel.hpp"\n{LOOP}', False),  # no oneTBB there
    ("platform/threads/parallel.hpp", '#include "platform/threads/lane_pieces.hpp"', True),
    ("platform/threads/ordered_stages.cpp", f'#include "platform/threads/parallel.hpp"\n{LOOP}', False),
    ("transforms/intensity.cpp", f'#include "platform/threads/parallel.hpp"\n{LOOP}', True),  # runs a loop
    ("transforms/intensity.cpp", '#include "platform/threads/parallel.hpp"\nint n = thread_cpu_count();', False),
    ("loader/fast_loader.cpp",
     '#include "platform/threads/parallel.hpp"\n// not parallel_for(8, 1, body): a limit\nwith_thread_limit(2, f);', False),
    ("platform/threads/parallel.cpp", '#include "platform/threads/parallel.hpp"', True),  # the loops' own source
    ("platform/threads/parallel.hpp", "#include <tbb/parallel_for.h>", True),      # the pool's loops wrap TBB
    ("nifti/image/decode.cpp", "#include <tbb/parallel_for.h>", False),
    ("platform/threads/parallel_extra.hpp", "#include <oneapi/tbb/task_arena.h>", False),
    ("compress/raw_deflate.cpp", "#include <isa-l/igzip_lib.h>", True),    # the deflate layer wraps ISA-L
    ("compress/gzip_writer.cpp", "#include <isa-l/igzip_lib.h>", False),
    ("compress/one_shot.cpp", "#include <libdeflate.h>", True),              # the one-shot calls wrap libdeflate
    ("compress/gzip_stream.cpp", "#include <libdeflate.h>", False),
    ("loader/volume_header.cpp", "#include <libdeflate.h>", False),
    ("python/image.cpp", '#include "formats/by_extension.hpp"', True),
])
def test_each_rule_catches_its_include(tmp_path, includer, line, allowed):
    path = tmp_path / includer
    path.parent.mkdir(parents=True)
    path.write_text(f"// a file\n{line}\n")
    found = check_layering.violations(tmp_path)
    assert (found == []) == allowed, found


def test_every_promise_of_a_header_cites_tests_that_exist():
    assert check_promises.problems(ROOT) == []


# A header's contract, as the check reads it: the list's heading, then bullets continued on lines indented further.
PROMISE = "// a.hpp - a file\n//\n// What holds:\n//   - it holds\n//     as said {}.\n#pragma once\n"


@pytest.mark.parametrize("header, text, pinned", [
    ("platform/threads/a.hpp", PROMISE.format("[Suite.Name]"), True),                  # a GoogleTest test
    ("platform/threads/a.hpp", PROMISE.format("[test_x.py::test_y]"), True),           # a pytest test
    ("platform/threads/a.hpp", PROMISE.format("[Suite.Name, test_x.py::test_y]"), True),
    ("platform/threads/a.hpp", PROMISE.format("[Suite.Other]"), False),                 # no such test
    ("platform/threads/a.hpp", PROMISE.format("[Other.Name]"), False),
    ("platform/threads/a.hpp", PROMISE.format("[Suite.Name, test_x.py::test_z]"), False),
    ("platform/threads/a.hpp", PROMISE.format("[test_w.py::test_y]"), False),
    ("platform/threads/a.hpp", PROMISE.format("(no test)"), False),                     # nothing cited
    ("platform/threads/a.hpp", PROMISE.format("[the suite]"), False),                   # not a test's name
    ("platform/threads/a.hpp", "// a.hpp - a file\n#pragma once\n", False),            # no contract in the folder
    ("nifti/a.hpp", "// a.hpp - a file\n#pragma once\n", True),                       # ... elsewhere none is asked
    ("nifti/a.hpp", PROMISE.format("[Suite.Other]"), False),                            # ... but one given is checked
])
def test_the_promise_check_fires_on_a_test_that_does_not_exist(tmp_path, header, text, pinned):
    (tmp_path / "tests" / "cpp").mkdir(parents=True)
    (tmp_path / "tests" / "cpp" / "a_test.cpp").write_text("TEST(Suite, Name) {\n}\n")
    (tmp_path / "tests" / "python").mkdir()
    (tmp_path / "tests" / "python" / "test_x.py").write_text("def test_y():\n    pass\n")
    path = tmp_path / "src" / header
    path.parent.mkdir(parents=True)
    path.write_text(text)
    found = check_promises.problems(tmp_path)
    assert (found == []) == pinned, found
