#include "client_proof.h"

namespace gpcard::wire_client {

bool RunClientProof(Transport& transport, const wire::Secret& secret) {
    wire::Nonce client_nonce;
    if (!SystemRandom(client_nonce, sizeof client_nonce)) return false;
    uint8_t hello[wire::kClientHelloSize];
    wire::EncodeClientHello(client_nonce, hello);
    const ConstBytes hello_part{hello, sizeof hello};
    if (!SendAll(transport, &hello_part, 1)) return false;
    uint8_t proof[wire::kServerProofSize];
    if (!ReceiveExactly(transport, proof, sizeof proof, wire::kProofTimeoutMs)) return false;
    wire::Tag client_tag;
    if (!wire::CheckServerProof(secret, client_nonce, proof, client_tag)) return false;
    const ConstBytes tag_part{client_tag, sizeof client_tag};
    return SendAll(transport, &tag_part, 1);
}

}  // namespace gpcard::wire_client
