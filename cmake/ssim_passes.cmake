# The row kernels of the two passes: pass_selection.cpp (the run-time choice of variant) and one
# copy of ssim_passes_isa.cpp per instruction-set level, each an object library with its own
# target flags. The kernel's OpenMP passes (ssim_passes.cpp, with thread_teams.cpp for team
# sizes and the fork guard) run them on thread teams; the engine runs them in its own tasks.
#
# Floating point must stay exact on every unit: no contraction into fused multiply-add,
# nothing that relaxes IEEE semantics.
set(KORVANE_EXACT_FP_FLAGS -O3 -ffp-contract=off -fno-fast-math)
set(KORVANE_WARNING_FLAGS -Wall -Wextra -Wconversion -Wshadow $<$<BOOL:${KORVANE_WERROR}>:-Werror>)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(KORVANE_PASS_ISAS baseline avx2 avx512)
    set(KORVANE_ISA_FLAGS_baseline -march=x86-64 -mtune=generic)
    set(KORVANE_ISA_FLAGS_avx2 -march=x86-64-v3 -mtune=generic)
    set(KORVANE_ISA_FLAGS_avx512 -march=x86-64-v4 -mtune=generic)
else()
    set(KORVANE_PASS_ISAS baseline)
    set(KORVANE_ISA_FLAGS_baseline "")
endif()

# One copy of the row kernels for instruction-set level `isa`, in namespace `namespace`.
function(korvane_add_pass_copy target kernel_dir isa namespace)
    set(lib ${target}_passes_${namespace})
    add_library(${lib} OBJECT ${kernel_dir}/ssim_passes_isa.cpp)
    target_compile_definitions(${lib} PRIVATE KORVANE_ISA=${namespace} ${ARGN})
    target_compile_options(${lib} PRIVATE ${KORVANE_ISA_FLAGS_${isa}} ${KORVANE_EXACT_FP_FLAGS}
                           ${KORVANE_WARNING_FLAGS})
    set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ON
                          CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${lib}>)
endfunction()

# Adds the row kernels of every level to `target`; `kernel_dir` holds their sources. With MAPS
# the target also gets the copies whose vertical pass stores the SSIM map.
function(korvane_add_row_kernels target kernel_dir)
    cmake_parse_arguments(PARSE_ARGV 2 arg "MAPS" "" "")
    add_library(${target}_selection OBJECT ${kernel_dir}/pass_selection.cpp)
    target_compile_options(${target}_selection PRIVATE ${KORVANE_EXACT_FP_FLAGS} ${KORVANE_WARNING_FLAGS})
    set_target_properties(${target}_selection PROPERTIES POSITION_INDEPENDENT_CODE ON
                          CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_selection>)
    foreach(isa IN LISTS KORVANE_PASS_ISAS)
        korvane_add_pass_copy(${target} ${kernel_dir} ${isa} isa_${isa})
        if(arg_MAPS)
            korvane_add_pass_copy(${target} ${kernel_dir} ${isa} isa_${isa}_map KORVANE_MAP_SINK)
        endif()
    endforeach()
    if(arg_MAPS)
        target_compile_definitions(${target}_selection PRIVATE KORVANE_WITH_MAPS)
    endif()
endfunction()

# The row kernels and the OpenMP passes that run them on thread teams (the kernel module's).
function(korvane_add_ssim_passes target kernel_dir)
    korvane_add_row_kernels(${target} ${kernel_dir} ${ARGN})
    find_package(OpenMP REQUIRED COMPONENTS CXX)
    add_library(${target}_passes OBJECT ${kernel_dir}/ssim_passes.cpp ${kernel_dir}/thread_teams.cpp)
    target_compile_options(${target}_passes PRIVATE ${KORVANE_EXACT_FP_FLAGS} ${KORVANE_WARNING_FLAGS})
    target_link_libraries(${target}_passes PRIVATE OpenMP::OpenMP_CXX)
    set_target_properties(${target}_passes PROPERTIES POSITION_INDEPENDENT_CODE ON
                          CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_passes>)
    target_link_libraries(${target} PRIVATE OpenMP::OpenMP_CXX)
endfunction()
