// The compute cluster classes.

#include "ostrel_zurud/models/convert.hpp"

namespace ostrel_zurud::models {

using api_models::ComputeClusterEndpointModel;
using api_models::ComputeClusterNodeInfoModel;
using api_models::ComputeModel;
using api_models::TerminationModel;
using ccp::ComputeClusterPublicInfoModel;

// The record's connection status, heartbeat, storage, cluster id and labels
// have no attribute.
OZ_MODEL_CLASS(ComputeModel, "ComputeModel", nullptr,
               {py::property<&field<&ComputeModel::id>>("id"),
                py::property<&field<&ComputeModel::user_id>>("user_id"),
                py::property<&field<&ComputeModel::workspace_id>>("workspace_id"),
                py::property<&field<&ComputeModel::name>>("name"),
                py::property<&field<&ComputeModel::instance_type>>("instance_type"),
                py::property<&field<&ComputeModel::cpu_architectures>>("cpu_architectures"),
                py::property<&field<&ComputeModel::req_ram_gb>>("req_ram_gb"),
                py::property<&field<&ComputeModel::req_cpu_cores>>("req_cpu_cores"),
                py::property<&field<&ComputeModel::req_storage>>("req_storage"),
                py::property<&field<&ComputeModel::big_instance_type>>("big_instance_type"),
                py::property<&field<&ComputeModel::req_big_instance_multiplier>>("req_big_instance_multiplier"),
                py::property<&field<&ComputeModel::req_big_instance_storage>>("req_big_instance_storage"),
                py::property<&field<&ComputeModel::ram_mib>>("ram_mib"),
                py::property<&field<&ComputeModel::vcpus>>("vcpus"),
                py::property<&field<&ComputeModel::cluster_size>>("cluster_size"),
                py::property<&field<&ComputeModel::termination>>("termination"),
                py::property<&field<&ComputeModel::gc_inactive_hours>>("gc_inactive_hours"),
                py::property<&field<&ComputeModel::request_time>>("request_time"),
                py::property<&field<&ComputeModel::mode>>("mode"),
                py::property<&field<&ComputeModel::deployment_type>>("deployment_type"),
                py::property<&field<&ComputeModel::ostrel_version>>("ostrel_version"),
                py::property<&field<&ComputeModel::compute_plane_version>>("compute_plane_version"),
                py::property<&field<&ComputeModel::status>>("status"),
                py::property<&field<&ComputeModel::log_level>>("log_level"),
                py::property<&field<&ComputeModel::tunnel_addr>>("tunnel_addr")})

OZ_MODEL_CLASS(TerminationModel, "TerminationModel", nullptr,
               {py::property<&field<&TerminationModel::termination_reason>>("termination_reason"),
                py::property<&field<&TerminationModel::termination_time>>("termination_time"),
                py::property<&field<&TerminationModel::termination_message>>("termination_message")})

OZ_MODEL_CLASS(ComputeClusterPublicInfoModel, "ComputeClusterPublicInfoModel", nullptr,
               {py::property<&field<&ComputeClusterPublicInfoModel::cluster_id>>("cluster_id"),
                py::property<&field<&ComputeClusterPublicInfoModel::public_address>>("public_address"),
                py::property<&field<&ComputeClusterPublicInfoModel::public_server_key>>("public_server_key"),
                py::property<&field<&ComputeClusterPublicInfoModel::scheduler>>("scheduler"),
                py::property<&field<&ComputeClusterPublicInfoModel::observatory>>("observatory")})

OZ_MODEL_CLASS(ComputeClusterEndpointModel, "ComputeClusterEndpointModel", nullptr,
               {py::property<&field<&ComputeClusterEndpointModel::address>>("address"),
                py::property<&field<&ComputeClusterEndpointModel::tls_server_name>>("tls_server_name")})

OZ_MODEL_CLASS(ComputeClusterNodeInfoModel, "ComputeClusterNodeInfoModel", nullptr,
               {py::property<&field<&ComputeClusterNodeInfoModel::cluster_id>>("cluster_id"),
                py::property<&field<&ComputeClusterNodeInfoModel::private_address>>("private_address"),
                py::property<&field<&ComputeClusterNodeInfoModel::cpus>>("cpus"),
                py::property<&field<&ComputeClusterNodeInfoModel::memory_mb>>("memory_mb"),
                py::property<&field<&ComputeClusterNodeInfoModel::storage_mb>>("storage_mb")})

}  // namespace ostrel_zurud::models
