/*
 * Holds Python help texts as constant C strings laid out in NumPy docstring sections. Wording that
 * several calls share sits in macros: adjacent literals are joined at compile time, so each use
 * carries the full text and one edit to a macro reaches them all. A macro name inside a raw string
 * would stay plain text, so texts that use macros place them between literals. The header has to
 * be included here, because its extern declarations give these constants external linkage; a
 * namespace-scope const is otherwise local to its source file.
 */
#include <velmora/seismic/python/SeismicDocs.h>

#include <velmora/core/python/TrainingDocs.h>

namespace velmora::python::docs {

// Every call that takes subcubes reads them the same way.
#define VELMORA_SUBCUBES_PARAMETER                                            \
  "subcubes : numpy.ndarray\n"                                                \
  "    float32, of shape (n_subcubes, n_patches, patch_size): n_patches is\n" \
  "    the product of subcube_shape / patch_shape over the three axes, and\n" \
  "    patch_size the product of patch_shape / max_pool (of patch_shape\n"    \
  "    without max_pool): each patch as the caller cut, and pooled, it.\n"

// Both inference calls read sparse_inference alike.
#define VELMORA_SPARSE_INFERENCE_PARAMETER                                    \
  "sparse_inference : bool, default False\n"                                  \
  "    True runs the patch layer as training does: each patch reaches only\n" \
  "    the few neurons (1% of 100,000) it samples there. This is the path\n"  \
  "    that gives trained answers. False runs every neuron, whose sums are\n" \
  "    far larger than any the later layers learned from: they saturate\n"    \
  "    the tanh embedding, so after training subcubes look alike\n"           \
  "    (predictions fall to chance). A call with False on a model that has\n" \
  "    trained warns once per model object.\n"

const char* const kSeismicBase = R"doc(
What SeismicEmbedding and SeismicClassifier share: the network, the shapes
and inference on subcubes.
)doc";

// Written as quoted lines so the two macros can stand between them. Each piece must end its own
// line with \n, or the next parameter's name would run on from the last description. For the
// shapes described, a subcube of 64 voxels a side with patches of 16 gives 4 * 4 * 4 = 64 patches
// of 4096 values, or of 512 values with a max_pool of 2.
const char* const kSeismicEmbeddingsForPatches =
    "\nThe subcube embeddings of the network's embedding layer.\n\n"
    "Parameters\n----------\n" VELMORA_SUBCUBES_PARAMETER
    VELMORA_SPARSE_INFERENCE_PARAMETER
    "\nReturns\n-------\nnumpy.ndarray\n"
    "    One row of embedding_dim values per subcube.\n\n"
    "Raises\n------\nValueError\n"
    "    The array's shape does not match the model's.\n";

// Promises a 3-tuple whichever constructor was used, so a model built from the single edge 64
// reads as (64, 64, 64).
const char* const kSeismicSubcubeShape = R"doc(
The voxels of a subcube along axes 0, 1 and 2 (a 3-tuple).
)doc";

const char* const kSeismicPatchShape = R"doc(
The voxels of a patch along axes 0, 1 and 2 (a 3-tuple).
)doc";

// None and a tuple lead to different patch sizes for the caller: with None a patch keeps all its
// voxels, otherwise it holds one value per pooling cell.
const char* const kSeismicMaxPool = R"doc(
The pooling cell within a patch along the three axes, or None.
)doc";

// Covers both reading and setting the property. The embedding dimension is fixed for the model's
// life by this contract, so a network can be swapped only for one of equal embedding width.
const char* const kSeismicModel = R"doc(
The network (tovel.nn.Model), shared. Setting it takes the new network's
next-to-last computation as the embedding and refuses one of another
embedding dimension, or None.
)doc";

const char* const kSeismicEmbedding = R"doc(
Embeds subcubes of a seismic volume. Pretrained without labels by
train_on_patches (each subcube predicts the hashed cells of its volume it
covers), then fine-tuned step by step with gradients the caller computes:
forward_finetuning, backpropagate_finetuning, update_parameters. Picklable.
)doc";

// The edges form a chain of multiples: 64, 16 and 4 are accepted, since 64 / 16 and 16 / 4 are
// whole, while a patch of 24 is refused because 64 is not a multiple of it. The upper bound of
// embedding_dim is 2^32 - 1, the largest unsigned 32-bit value.
const char* const kSeismicEmbeddingInitCubic = R"doc(
A new embedding model of cubic subcubes and patches.

Parameters
----------
subcube_shape : int
    The subcube's edge in voxels; a multiple of patch_shape.
patch_shape : int
    The patch's edge in voxels; a multiple of max_pool.
embedding_dim : int
    The embedding's size, from 1 to 4294967295.
size : str, default 'large'
    The pretraining decoder: "small" (20000 outputs), "medium" (50000) or
    "large" (100000).
max_pool : Optional[int], default None
    The pooling cell's edge within a patch; None: no pooling.

Raises
------
ValueError
    An edge is 0 or not a multiple as above, or size is unknown.
)doc";

// Leans on the cubic text for its parameters and errors. "The first form" holds only while the
// cubic constructor is listed ahead of this one, so reordering the overloads means rewording this
// text.
const char* const kSeismicEmbeddingInit = R"doc(
A new embedding model, as the first form, with shapes as 3-tuples of
voxels along axes 0, 1 and 2.
)doc";

// The learning-rate macro supplies only the description, so the line naming the parameter has to
// come right before it. The metadata runs parallel to the subcubes, one tuple per row in the same
// order, and a different length raises ValueError. The last error listed ties in with
// forward_finetuning, whose first call drops the decoder this training needs.
const char* const kSeismicEmbeddingTrainOnPatches =
    "\nPretrains on subcubes for one epoch: each subcube learns the hashed "
    "label cells\n(cubes of 32 voxels) of its volume that it covers.\n\n"
    "Parameters\n----------\n" VELMORA_SUBCUBES_PARAMETER
    "subcube_metadata : List[Tuple[str, int, int, int]]\n"
    "    For each subcube, its volume's name and the voxel coordinates of its\n"
    "    first corner along axes 0, 1 and 2.\n"
    "learning_rate : float\n"
    VELMORA_LEARNING_RATE_PARAMETER
    "batch_size : int\n"
    "    Subcubes per batch, at least 1.\n"
    "callbacks : List[tovel.train.callbacks.Callback]\n"
    "    Called around training and batches (seismic.Checkpoint, say).\n"
    "log_interval : Optional[int]\n"
    "    Batches between log lines; None: the trainer's default.\n"
    "comm : Optional[tovel.train.Communication], default None\n"
    "    Exchanges gradients with other workers.\n\n"
    "Returns\n-------\nDict[str, List[float]]\n"
    "    The loss history.\n\n"
    "Raises\n------\nValueError\n"
    "    The shapes do not match, the metadata has another length, a value\n"
    "    is not finite, or fine-tuning has begun (its decoder is gone).\n";

// The switch goes one way: after the first call, train_on_patches raises ValueError. Each forward
// pass is paired with the backpropagation that follows it, which applies to the latest batch.
const char* const kSeismicForwardFinetuning =
    "\nThe fine-tuning forward pass: the embeddings of a batch, whose gradients\n"
    "backpropagate_finetuning takes next. The first call switches the model to\n"
    "fine-tuning, leaving out the pretraining decoder.\n\n"
    "Parameters\n----------\n" VELMORA_SUBCUBES_PARAMETER
    "\nReturns\n-------\nnumpy.ndarray\n"
    "    One row of embedding_dim values per subcube.\n";

// The sign matters to callers: a descent direction is the negative of the loss derivative. For a
// loss of (e - t)^2 / 2 with e = 3 and t = 1 the derivative is 2, so the caller passes -2. Passing
// 2 would push the embedding away from its target.
const char* const kSeismicBackpropagateFinetuning = R"doc(
Backpropagates the caller's gradients for the batch of the last
forward_finetuning.

Parameters
----------
gradients : numpy.ndarray
    float32, of the embeddings' shape: the descent direction of the
    caller's loss.

Raises
------
ValueError
    The shape differs, or a value (or the batch) is not finite.
)doc";

// The raw string is closed after the parameter's name and reopened after the macro, since the
// macro would not expand inside it. The newline that opens the second raw string also leaves a
// line break ahead of the Raises section.
const char* const kSeismicUpdateParameters = R"doc(
Applies the gradients backpropagated so far: one optimizer step.

Parameters
----------
learning_rate : float
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(
Raises
------
ValueError
    The rate is out of bounds, or the step would write values that are not
    finite (gradients given too large, say): it is refused whole and the
    model stays as its last update left it.
)doc";

// Worded for any seismic model, so a single text can serve both kinds, whereas the load texts
// differ in the type they return. Because optimizer state is left out, a loaded model cannot pick
// up the optimizer where it stood.
const char* const kSeismicSave = R"doc(
Writes the model to a file (without optimizer state); a failed save keeps
an existing file.

Parameters
----------
filename : str
    The file to write.

Raises
------
RuntimeError
    The file cannot be written.
)doc";

const char* const kSeismicEmbeddingLoad = R"doc(
Reads an embedding model that save wrote.

Parameters
----------
filename : str
    The file to read.

Returns
-------
SeismicEmbedding
)doc";

// Sharing works in both directions: training an unfrozen classifier also changes the embeddings of
// the model it was built from.
const char* const kSeismicClassifier = R"doc(
Classifies subcubes with a new softmax layer over the embedding layers of
an existing seismic model, which it shares with that model unless frozen.
Picklable.
)doc";

const char* const kSeismicClassifierInit = R"doc(
A new classifier over a seismic model's embedding.

Parameters
----------
emb_model : SeismicBase
    The model whose embedding layers are used (not None).
n_classes : int
    The number of classes.
freeze_emb_model : bool, default False
    Stop training the shared embedding layers, for good and in every model
    that holds them.
)doc";

// Labels are lists because a subcube may belong to several classes. With ids [2, 5, 7, 9] each
// weighs 1/4, so a subcube's weights add up to 1 however many ids it has.
const char* const kSeismicClassifierTrainOnPatches =
    "\nTrains on labelled subcubes for one epoch.\n\n"
    "Parameters\n----------\n" VELMORA_SUBCUBES_PARAMETER
    "labels : List[List[int]]\n"
    "    For each subcube, its class ids (each of k ids weighs 1/k).\n"
    "learning_rate : float\n"
    VELMORA_LEARNING_RATE_PARAMETER
    "batch_size : int\n"
    "    Subcubes per batch, at least 1.\n"
    "callbacks : List[tovel.train.callbacks.Callback]\n"
    "    Called around training and batches.\n"
    "log_interval : Optional[int]\n"
    "    Batches between log lines; None: the trainer's default.\n"
    "comm : Optional[tovel.train.Communication], default None\n"
    "    Exchanges gradients with other workers.\n\n"
    "Returns\n-------\nDict[str, List[float]]\n"
    "    The loss history.\n\n"
    "Raises\n------\nValueError\n"
    "    The shapes do not match, or labels has another length.\n";

// The indented lines after the sparse_inference macro continue that parameter's description, so
// they must follow it directly. The return type depends on both the flag and the class count: 499
// classes give one array even with True, while 500 give the pair.
const char* const kSeismicPredictionsForPatches =
    "\nThe class probabilities of every subcube.\n\n"
    "Parameters\n----------\n" VELMORA_SUBCUBES_PARAMETER
    VELMORA_SPARSE_INFERENCE_PARAMETER
    "    With True, a classifier of 500 classes or more also computes only\n"
    "    its likeliest classes, and returns a pair (below): that is why\n"
    "    False stays the default.\n"
    "\nReturns\n-------\nnumpy.ndarray\n"
    "    One row of n_classes probabilities per subcube; with\n"
    "    sparse_inference=True and 500 classes or more, a pair of arrays:\n"
    "    the ids of the classes computed and their probabilities.\n";

const char* const kSeismicClassifierLoad = R"doc(
Reads a classifier that save wrote.

Parameters
----------
filename : str
    The file to read.

Returns
-------
SeismicClassifier
)doc";

// With an interval of 100 the files are step_100, step_200 and so on, so a later save does not
// replace an earlier one.
const char* const kSeismicCheckpoint = R"doc(
A training callback that saves a seismic model every `interval` training
steps, as checkpoint_dir/step_N.

Parameters
----------
seismic_model : SeismicBase
    The model to save (not None).
checkpoint_dir : str
    The folder of the files.
interval : int
    Steps between saves; 0: never.
)doc";

#undef VELMORA_SUBCUBES_PARAMETER
#undef VELMORA_SPARSE_INFERENCE_PARAMETER

}  // namespace velmora::python::docs
