// The optimiser: rounds of passes over the symbolic instructions of one
// function (tobool removal, value and return rewrites, jumps to jumps, jumps
// to the next instruction, dead code), each switched off by its flag. Runs on
// the compiling thread; no lock. Removed instructions stay in the pool.
#include "gateway/compilers/wmlscript/ws_asm.h"
#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_diag.h"

namespace {

// Unlinks ins and moves the list head or tail when ins was first or last; the node itself stays in
// the pool. Its links are cleared, so a caller that keeps walking must read ins->next before
// calling this.
void Remove(ws_compiler* c, ws_asm_ins* ins) {
  if (ins->prev) ins->prev->next = ins->next;
  else c->asm_head = ins->next;
  if (ins->next) ins->next->prev = ins->prev;
  else c->asm_tail = ins->prev;
  ins->next = ins->prev = nullptr;
}

// Both kinds carry a label instruction whose op2 the passes treat as the count of jumps aiming at
// it; only P_JUMP is treated as ending the flow.
bool IsJump(const ws_asm_ins* ins) { return ins->type == WS_ASM_P_JUMP || ins->type == WS_ASM_P_TJUMP; }

// The first instruction at or after ins that is not a label.
ws_asm_ins* SkipLabels(ws_asm_ins* ins) {
  while (ins && ins->type == WS_ASM_P_LABEL) ins = ins->next;
  return ins;
}

// Drops a tobool when the next instruction past any labels is one of the listed kinds, e.g.
// TOBOOL, label, TJUMP loses its TOBOOL. next is read first because Remove clears the links.
bool RemoveTobool(ws_compiler* c) {
  bool changed = false;
  for (ws_asm_ins* ins = c->asm_head; ins;) {
    ws_asm_ins* next = ins->next;
    if (ins->type == WS_ASM_TOBOOL) {
      const ws_asm_ins* after = SkipLabels(next);
      if (after && (after->type == WS_ASM_P_TJUMP || after->type == WS_ASM_NOT || after->type == WS_ASM_SCAND ||
                    after->type == WS_ASM_SCOR || after->type == WS_ASM_TOBOOL || after->type == WS_ASM_POP)) {
        Remove(c, ins);
        changed = true;
      }
    }
    ins = next;
  }
  return changed;
}

bool IsValue(unsigned t) {
  return t == WS_ASM_P_LOAD_VAR || t == WS_ASM_P_LOAD_CONST || t == WS_ASM_CONST_0 || t == WS_ASM_CONST_1 ||
         t == WS_ASM_CONST_M1 || t == WS_ASM_CONST_ES || t == WS_ASM_CONST_INVALID || t == WS_ASM_CONST_TRUE ||
         t == WS_ASM_CONST_FALSE;
}

// Two rewrites: a pushed value directly followed by POP vanishes with it, and CONST_ES then RETURN
// becomes one RETURN_ES. after is taken before the removals because Remove clears next's links. A
// RETURN_ES left as the last instruction is then removed, and that alone does not count as a
// change.
bool Peephole(ws_compiler* c) {
  bool changed = false;
  for (ws_asm_ins* ins = c->asm_head; ins;) {
    ws_asm_ins* next = ins->next;
    if (next && next->type == WS_ASM_POP && IsValue(ins->type)) {
      ws_asm_ins* after = next->next;
      Remove(c, ins);
      Remove(c, next);
      changed = true;
      ins = after;
      continue;
    }
    if (next && ins->type == WS_ASM_CONST_ES && next->type == WS_ASM_RETURN) {
      ws_asm_ins* after = next->next;
      ins->type = WS_ASM_RETURN_ES;
      Remove(c, next);
      changed = true;
      ins = after;
      continue;
    }
    ins = next;
  }
  if (c->asm_tail && c->asm_tail->type == WS_ASM_RETURN_ES) Remove(c, c->asm_tail);
  return changed;
}

// Retargets each jump whose target, past labels, is an unconditional jump, moving one use from the
// old label's op2 to the new one: jump L1 with L1: jump L2 becomes jump L2. At most jumps + 1
// walks follow longer chains, but only the first walk's result is returned. The label check stops
// a label that jumps to itself.
bool JumpsToJumps(ws_compiler* c) {
  size_t jumps = 0;
  for (const ws_asm_ins* ins = c->asm_head; ins; ins = ins->next) jumps += IsJump(ins);
  bool first_walk_changed = false;
  // Chains shorten on every walk; the bound only guards against cycles.
  for (size_t walk = 0; walk <= jumps; ++walk) {
    bool changed = false;
    for (ws_asm_ins* ins = c->asm_head; ins; ins = ins->next) {
      if (!IsJump(ins)) continue;
      const ws_asm_ins* target = SkipLabels(ins->label->next);
      if (target && target->type == WS_ASM_P_JUMP && target->label != ins->label) {
        ins->label->op2--;
        ins->label = target->label;
        ins->label->op2++;
        changed = true;
      }
    }
    if (walk == 0) first_walk_changed = changed;
    if (!changed) break;
  }
  return first_walk_changed;
}

// Removes an unconditional jump whose own label is among the labels directly after it, and lowers
// that label's use count by one.
bool JumpsToNext(ws_compiler* c) {
  bool changed = false;
  for (ws_asm_ins* ins = c->asm_head; ins;) {
    ws_asm_ins* next = ins->next;
    if (ins->type == WS_ASM_P_JUMP) {
      for (const ws_asm_ins* l = next; l && l->type == WS_ASM_P_LABEL; l = l->next) {
        if (l == ins->label) {
          ins->label->op2--;
          Remove(c, ins);
          changed = true;
          break;
        }
      }
    }
    ins = next;
  }
  return changed;
}

// After each unconditional jump or return, removes everything up to the next label that some jump
// still aims at; unused labels go too. Each removed jump releases one use of its target, which can
// make a later label removable in the same walk.
bool DeadCode(ws_compiler* c) {
  bool changed = false;
  for (ws_asm_ins* ins = c->asm_head; ins; ins = ins->next) {
    if (ins->type != WS_ASM_P_JUMP && ins->type != WS_ASM_RETURN && ins->type != WS_ASM_RETURN_ES) continue;
    while (ins->next && !(ins->next->type == WS_ASM_P_LABEL && ins->next->op2 > 0)) {
      ws_asm_ins* dead = ins->next;
      if (IsJump(dead)) dead->label->op2--;
      Remove(c, dead);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// Runs the enabled passes in a fixed order, each seeing the previous one's output, until a whole
// round changes nothing, at most length + 9 rounds with length counted once before the first
// round.
void ws_opt_run(ws_compiler* c) {
  const uint32_t flags = c->params.flags;
  size_t length = 0;
  for (const ws_asm_ins* ins = c->asm_head; ins; ins = ins->next) ++length;
  // Every round but the last removes or retargets something; the bound only
  // guards against a cycle that never settles.
  for (size_t round = 0; round <= length + 8; ++round) {
    bool changed = false;
    if (!(flags & WS_FLAG_NO_OPT_TOBOOL)) {
      ws_report_verbose(c, "optimize: peephole");
      changed |= RemoveTobool(c);
    }
    if (!(flags & WS_FLAG_NO_OPT_PEEPHOLE)) {
      ws_report_verbose(c, "optimize: peephole");
      changed |= Peephole(c);
    }
    if (!(flags & WS_FLAG_NO_OPT_JUMPS_TO_JUMPS)) {
      ws_report_verbose(c, "optimize: jumps to jumps");
      changed |= JumpsToJumps(c);
    }
    if (!(flags & WS_FLAG_NO_OPT_JUMPS_TO_NEXT)) {
      ws_report_verbose(c, "optimize: jumps to next instruction");
      changed |= JumpsToNext(c);
    }
    if (!(flags & WS_FLAG_NO_OPT_DEAD_CODE)) {
      ws_report_verbose(c, "optimize: dead code");
      changed |= DeadCode(c);
    }
    if (!changed) break;
  }
}
