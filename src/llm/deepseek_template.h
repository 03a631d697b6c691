#pragma once
// The chat template of the DeepSeek R1 distillation, which its repository
// lacks in a form our renderer takes: the last system text after the BOS,
// user and assistant turns between full-width markers, an earlier answer
// cut to what follows its last "</think>", and tool outputs grouped.
#include <string_view>

namespace mirel::llm {

inline constexpr std::string_view kDeepSeekChatTemplate =
    "{% if not add_generation_prompt is defined %}{% set add_generation_prompt = false %}{% endif %}"
    "{% set ns = namespace(is_tool=false, is_output_first=true, system_prompt='') %}"
    "{% for message in messages %}{% if message['role'] == 'system' %}{% set ns.system_prompt = message['content'] %}"
    "{% endif %}{% endfor %}{{ bos_token }}{{ ns.system_prompt }}"
    "{% for message in messages %}"
    "{% if message['role'] == 'user' %}{% set ns.is_tool = false %}{{ '<｜User｜>' + message['content'] }}"
    "{% elif message['role'] == 'assistant' and ns.is_tool %}"
    "{{ '<｜tool▁outputs▁end｜>' + message['content'] + "
    "'<｜end▁of▁sentence｜>' }}{% set ns.is_tool = false %}"
    "{% elif message['role'] == 'assistant' %}{% set content = message['content'] %}"
    "{% if '</think>' in content %}{% set content = content.split('</think>')[-1] %}{% endif %}"
    "{{ '<｜Assistant｜>' + content + '<｜end▁of▁sentence｜>' }}"
    "{% elif message['role'] == 'tool' %}{% set ns.is_tool = true %}"
    "{% if ns.is_output_first %}"
    "{{ '<｜tool▁outputs▁begin｜><｜tool▁output▁begin｜>' "
    "+ message['content'] + '<｜tool▁output▁end｜>' }}{% set ns.is_output_first = false %}"
    "{% else %}{{ '\\n<｜tool▁output▁begin｜>' + message['content'] + "
    "'<｜tool▁output▁end｜>' }}{% endif %}"
    "{% endif %}{% endfor %}"
    "{% if ns.is_tool %}{{ '<｜tool▁outputs▁end｜>' }}"
    "{% elif add_generation_prompt %}{{ '<｜Assistant｜>' }}{% endif %}";

}  // namespace mirel::llm
