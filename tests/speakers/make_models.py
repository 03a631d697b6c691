#!/usr/bin/env python3
"""Writes tiny speaker models in the formats the diarization toolkit loads.

    make_models.py OUT_DIR            # tone models: fixed weights, known answers
    make_models.py OUT_DIR --bench    # random weights of the published sizes

Tone mode: the segmentation model marks frames dominated by a 300 Hz tone as
local speaker 0 and frames dominated by a 1500 Hz tone as local speaker 1;
the embedding model keeps the mel bins near the loudest one, so two tones
give orthogonal embeddings and one tone always the same one.
"""
import argparse
import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SAMPLE_RATE = 16000
WINDOW = 160000
RECEPTIVE_FIELD = 991
SHIFT = 270
FRAMES = 589
CLASSES = 7
TONE_A = 300.0
TONE_B = 1500.0


def save(graph, path, metadata):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    for key, value in metadata.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def segmentation_metadata():
    return {
        "sample_rate": SAMPLE_RATE,
        "window_size": WINDOW,
        "receptive_field_size": RECEPTIVE_FIELD,
        "receptive_field_shift": SHIFT,
        "num_speakers": 3,
        "powerset_max_classes": 2,
        "num_classes": CLASSES,
    }


def embedding_metadata(dim):
    return {
        "framework": "3d-speaker",
        "sample_rate": SAMPLE_RATE,
        "output_dim": dim,
        "normalize_samples": 1,
        "language": "English",
        "feature_normalize_type": "",
    }


def tone_segmentation(path):
    t = np.arange(RECEPTIVE_FIELD) / SAMPLE_RATE
    filters = np.stack([
        np.cos(2 * math.pi * TONE_A * t), np.sin(2 * math.pi * TONE_A * t),
        np.cos(2 * math.pi * TONE_B * t), np.sin(2 * math.pi * TONE_B * t),
    ]).astype(np.float32)[:, None, :] / RECEPTIVE_FIELD
    # Energy per tone: (cos part)^2 + (sin part)^2, summed pairwise by a 1x1 conv.
    pair = np.array([[1, 1, 0, 0], [0, 0, 1, 1]], dtype=np.float32)[:, :, None]
    # Logits over the powerset classes {}, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}.
    k = 1000.0
    logits_w = np.array([[-k, -k], [k, -k], [-k, k], [0, 0], [0, 0], [0, 0], [0, 0]],
                        dtype=np.float32)[:, :, None]
    logits_b = np.array([1.0, 0, 0, -100, -100, -100, -100], dtype=np.float32)
    nodes = [
        helper.make_node("Conv", ["x", "filters"], ["parts"], strides=[SHIFT]),
        helper.make_node("Mul", ["parts", "parts"], ["squares"]),
        helper.make_node("Conv", ["squares", "pair"], ["energy"]),
        helper.make_node("Conv", ["energy", "logits_w", "logits_b"], ["logits"]),
        helper.make_node("Transpose", ["logits"], ["y"], perm=[0, 2, 1]),
    ]
    graph = helper.make_graph(
        nodes, "tone_segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, WINDOW])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", FRAMES, CLASSES])],
        [numpy_helper.from_array(filters, "filters"), numpy_helper.from_array(pair, "pair"),
         numpy_helper.from_array(logits_w, "logits_w"), numpy_helper.from_array(logits_b, "logits_b")])
    save(graph, path, segmentation_metadata())


def tone_embedding(path):
    delta = np.array([3.0], dtype=np.float32)
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1], keepdims=0),
        helper.make_node("ReduceMax", ["mean"], ["peak"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["mean", "peak"], ["below"]),
        helper.make_node("Add", ["below", "delta"], ["shifted"]),
        helper.make_node("Relu", ["shifted"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes, "tone_embedding",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", 80])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", 80])],
        [numpy_helper.from_array(delta, "delta")])
    save(graph, path, embedding_metadata(80))


def bench_segmentation(path, rng):
    # The published model: a learned filterbank front end (SincNet, 80 filters
    # then two conv layers of 60), four bidirectional LSTM layers of 128 and
    # two linear layers of 128 before the 7 powerset classes (1.5 M weights).
    def w(*shape):
        return numpy_helper.from_array((rng.standard_normal(shape) * 0.05).astype(np.float32))

    inits, nodes = [], []

    def param(name, *shape):
        t = w(*shape)
        t.name = name
        inits.append(t)
        return name

    nodes.append(helper.make_node("Conv", ["x", param("c1", 80, 1, 251)], ["h1"], strides=[10]))
    nodes.append(helper.make_node("Abs", ["h1"], ["a1"]))
    nodes.append(helper.make_node("MaxPool", ["a1"], ["p1"], kernel_shape=[3], strides=[3]))
    nodes.append(helper.make_node("Conv", ["p1", param("c2", 60, 80, 5)], ["h2"]))
    nodes.append(helper.make_node("MaxPool", ["h2"], ["p2"], kernel_shape=[3], strides=[3]))
    nodes.append(helper.make_node("LeakyRelu", ["p2"], ["r2"]))
    nodes.append(helper.make_node("Conv", ["r2", param("c3", 60, 60, 5)], ["h3"]))
    nodes.append(helper.make_node("MaxPool", ["h3"], ["p3"], kernel_shape=[3], strides=[3]))
    nodes.append(helper.make_node("LeakyRelu", ["p3"], ["r3"]))
    # [N, 60, 589] -> [589, N, 60] for the LSTMs.
    nodes.append(helper.make_node("Transpose", ["r3"], ["seq0"], perm=[2, 0, 1]))
    prev, width = "seq0", 60
    for i in range(4):
        nodes.append(helper.make_node(
            "LSTM", [prev, param(f"lw{i}", 2, 512, width), param(f"lr{i}", 2, 512, 128),
                     param(f"lb{i}", 2, 1024)],
            [f"ly{i}"], hidden_size=128, direction="bidirectional"))
        # [T, 2, N, 128] -> [T, N, 256]
        nodes.append(helper.make_node("Transpose", [f"ly{i}"], [f"lt{i}"], perm=[0, 2, 1, 3]))
        nodes.append(helper.make_node("Reshape", [f"lt{i}", param(f"ls{i}", 3)], [f"seq{i + 1}"]))
        prev, width = f"seq{i + 1}", 256
    for t in inits:
        if t.name.startswith("ls"):
            t.CopyFrom(numpy_helper.from_array(np.array([0, 0, 256], dtype=np.int64), t.name))
    nodes.append(helper.make_node("Transpose", [prev], ["bt"], perm=[1, 0, 2]))
    nodes.append(helper.make_node("MatMul", ["bt", param("f1", 256, 128)], ["m1"]))
    nodes.append(helper.make_node("LeakyRelu", ["m1"], ["g1"]))
    nodes.append(helper.make_node("MatMul", ["g1", param("f2", 128, 128)], ["m2"]))
    nodes.append(helper.make_node("LeakyRelu", ["m2"], ["g2"]))
    nodes.append(helper.make_node("MatMul", ["g2", param("f3", 128, CLASSES)], ["m3"]))
    nodes.append(helper.make_node("LogSoftmax", ["m3"], ["y"], axis=-1))
    graph = helper.make_graph(
        nodes, "bench_segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, WINDOW])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", FRAMES, CLASSES])], inits)
    save(graph, path, segmentation_metadata())


def bench_embedding(path, rng, dim=192):
    # Same cost class as the published ResNet/ERes2Net embedders: 2-D convs
    # over the fbank image, channels 32-64-128 with stride 2, statistics
    # pooling and one projection to the embedding.
    inits, nodes = [], []

    def param(name, *shape):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * 0.05).astype(np.float32), name))
        return name

    nodes.append(helper.make_node("Unsqueeze", ["x", "one"], ["img"]))
    inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "one"))
    prev, ch = "img", 1
    for i, (out, stride) in enumerate([(32, 1), (32, 1), (64, 2), (64, 1), (128, 2), (128, 1), (256, 2)]):
        nodes.append(helper.make_node("Conv", [prev, param(f"k{i}", out, ch, 3, 3)], [f"c{i}"],
                                      pads=[1, 1, 1, 1], strides=[stride, stride]))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"]))
        prev, ch = f"r{i}", out
    # [N, 256, T/8, 10] -> mean over time and frequency.
    nodes.append(helper.make_node("ReduceMean", [prev], ["pooled"], axes=[2, 3], keepdims=0))
    nodes.append(helper.make_node("MatMul", ["pooled", param("proj", 256, dim)], ["embedding"]))
    graph = helper.make_graph(
        nodes, "bench_embedding",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", 80])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", dim])], inits)
    save(graph, path, embedding_metadata(dim))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--bench", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    seg = os.path.join(args.out, "segmentation.onnx")
    emb = os.path.join(args.out, "embedding.onnx")
    if args.bench:
        rng = np.random.default_rng(7)
        bench_segmentation(seg, rng)
        bench_embedding(emb, rng)
    else:
        tone_segmentation(seg)
        tone_embedding(emb)


if __name__ == "__main__":
    main()
